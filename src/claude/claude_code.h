#pragma once
// What emberline relies on of Claude Code, gathered in one place: where it keeps its files, how it names
// them, and the words of its transcripts that the transcript follower and the subagent watcher read.
// Everything else about Claude Code belongs to Claude Code. Constants and pure functions; thread-safe.
//
// The road of one session:
//   1. The configuration directory: CLAUDE_CONFIG_DIR, else ".claude" in the home directory.
//   2. The session registry: one JSON file per running Claude Code process in "sessions", named by the
//      pid and ".json".
//   3. The transcript: "projects", the folder of the encoded working directory, the session id and
//      ".jsonl"; one compact JSON record per line, a file that only grows (a replaced or shortened file
//      counts as a reset of the conversation).
//   4. Subagent transcripts: "agent-*.jsonl" files in "subagents" beside the transcript, each with an
//      optional ".meta.json" side file.
//   5. The messaging socket named by the registry entry: a message written to it appears in the
//      transcript as a user record whose "origin" has the kind "peer", the sender's name and the body,
//      and the agent's answer follows as an assistant record with usage.

#include <cstdint>
#include <string>
#include <string_view>

namespace emberline::claude {

/// The environment variable that moves Claude Code's configuration directory.
inline constexpr std::string_view kConfigDirEnv = "CLAUDE_CONFIG_DIR";

/// The name under which emberline's pings arrive in transcripts, unless configured otherwise.
inline constexpr std::string_view kDefaultPeerName = "emberline";

/// The value of CLAUDE_CONFIG_DIR when it is not empty; else ".claude" in the home directory ($HOME);
/// else, when no home directory is known, the relative path ".claude".
[[nodiscard]] std::string DefaultConfigDir();

/// "sessions" under the configuration directory: the session registry.
[[nodiscard]] std::string RegistryDir(std::string_view config_dir);
/// The registry file of a process: the pid in decimal and ".json".
[[nodiscard]] std::string RegistryFileName(int64_t pid);

/// "projects" under the configuration directory: one folder per working directory.
[[nodiscard]] std::string ProjectsDir(std::string_view config_dir);
/// The folder name of a working directory, as Claude Code computes it: every UTF-16 code unit of the
/// path that is not an ASCII letter or digit becomes "-" ("/home/a/my.app" gives "-home-a-my-app", "é"
/// one "-", an emoji two). A name longer than 200 characters is cut to 200 and gets "-" and the base-36
/// text of the absolute value of the path's 31-multiplier hash over its UTF-16 code units (32-bit
/// arithmetic) appended. Invalid UTF-8 bytes count as U+FFFD each.
[[nodiscard]] std::string EncodeProjectFolder(std::string_view cwd);
/// The transcript of a session: the projects directory, the encoded working directory, the session id
/// and ".jsonl".
[[nodiscard]] std::string TranscriptPath(std::string_view config_dir, std::string_view cwd,
                                         std::string_view session_id);

/// Whether a session id may go into a file path or a search pattern: it is made only of ASCII letters,
/// digits and "-" (Claude Code's ids are UUIDs). Any other id is taken as an entry without transcript.
[[nodiscard]] bool IsSafeSessionID(std::string_view id) noexcept;

/// Whether Claude Code can read a sender address (the "from" of a message) made of this text: only
/// ASCII letters, digits and "%", ":", "_", "/", ".", "-". A message from any other address arrives
/// without its sender's name, body or mode, so it cannot be recognised as a ping.
[[nodiscard]] bool IsReadableSenderAddress(std::string_view text) noexcept;

/// The subagents directory of a transcript: the transcript path without a trailing ".jsonl", joined
/// with "subagents".
[[nodiscard]] std::string SubagentsDir(std::string_view transcript_path);
/// Whether a file name in the subagents directory names a subagent transcript: it begins with
/// "agent-" and ends with ".jsonl".
[[nodiscard]] bool IsSubagentFileName(std::string_view name) noexcept;
/// The meta file of a subagent transcript: its path without a trailing ".jsonl", then ".meta.json".
[[nodiscard]] std::string SubagentMetaPath(std::string_view subagent_path);

/// The words of the transcripts.
namespace words {

// Record types ("type").
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kAttachment = "attachment";
inline constexpr std::string_view kCustomTitle = "custom-title";
inline constexpr std::string_view kAiTitle = "ai-title";
inline constexpr std::string_view kApiRequest = "api-request";

// Subtypes of "system" records ("subtype").
inline constexpr std::string_view kTurnDuration = "turn_duration";
inline constexpr std::string_view kCompactBoundary = "compact_boundary";
inline constexpr std::string_view kAwaySummary = "away_summary";

// Kinds of a user record's "origin".
inline constexpr std::string_view kOriginHuman = "human";
inline constexpr std::string_view kOriginPeer = "peer";

// Content block types.
inline constexpr std::string_view kTextBlock = "text";
inline constexpr std::string_view kToolResultBlock = "tool_result";
inline constexpr std::string_view kToolUseBlock = "tool_use";

/// The stop reason of a model call that stopped to run a tool.
inline constexpr std::string_view kToolUseStop = "tool_use";
/// The model of records that Claude Code makes up itself; they are no model calls.
inline constexpr std::string_view kSyntheticModel = "<synthetic>";
/// The echoes of the commands that clear or compact the conversation, found in user texts.
inline constexpr std::string_view kClearCommand = "<command-name>/clear</command-name>";
inline constexpr std::string_view kCompactCommand = "<command-name>/compact</command-name>";
/// The footer that Claude Code appends to recaps.
inline constexpr std::string_view kRecapFooter = "(disable recaps in /config)";
/// The tool with which a subagent hands its report back and ends its run.
inline constexpr std::string_view kHandbackTool = "SubagentHandback";

}  // namespace words

}  // namespace emberline::claude
