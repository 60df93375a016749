#pragma once
// What emberline relies on of the Codex command-line agent, in one place: how its processes are named,
// where its home is, the files and databases it keeps there, and its queue command. The agent runs beside
// emberline as the same user; everything of it not named here belongs to the agent. Constants and pure
// functions; thread-safe.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace emberline::codex {

// --- processes

/// Base names of the agent's executable (or first argument): the plain name and the platform builds.
inline constexpr std::array<std::string_view, 9> kProcessNames = {
    "codex",
    "codex-x86_64-unknown-linux-musl",
    "codex-aarch64-unknown-linux-musl",
    "codex-x86_64-unknown-linux-gnu",
    "codex-aarch64-unknown-linux-gnu",
    "codex-x86_64-apple-darwin",
    "codex-aarch64-apple-darwin",
    "codex-x86_64-pc-windows-msvc",
    "codex-aarch64-pc-windows-msvc",
};

/// Helper executables that ship with the agent; a process of one of them is never a session.
inline constexpr std::array<std::string_view, 6> kHelperExecutables = {
    "codex-linux-sandbox",   "codex-code-mode-host", "codex-execpolicy",
    "codex-responses-proxy", "codex-command-runner", "codex-windows-sandbox",
};

/// Subcommands that make a process non-interactive when they stand among its arguments.
inline constexpr std::array<std::string_view, 6> kNonInteractiveSubcommands = {
    "exec", "app-server", "queue", "mcp-server", "mcp", "login",
};

// --- the home directory

/// The environment variable that names the agent's home, of a process or of the system.
inline constexpr std::string_view kHomeEnv = "CODEX_HOME";
/// The home's folder in the user's home directory when the variable is not set.
inline constexpr std::string_view kHomeFolder = ".codex";

/// The default Codex home: "CODEX_HOME" when it is set and not empty, else ".codex" in the user's home
/// directory (the variable HOME, else the user's entry in the password database).
[[nodiscard]] std::string DefaultHome();

// --- files in the home

/// Rollout files lie in year, month and day folders below this folder, or directly in it.
inline constexpr std::string_view kSessionsDir = "sessions";
/// An open lock file "<thread id>.lock" in this folder ties a process to its thread.
inline constexpr std::string_view kThreadLocksDir = "thread-writer-locks";
/// A rollout file's name: this prefix, a time, a hyphen, the thread id and kRolloutSuffix.
inline constexpr std::string_view kRolloutPrefix = "rollout-";
inline constexpr std::string_view kRolloutSuffix = ".jsonl";

/// A rollout path. Group 1 is the Codex home, group 2 the thread id.
inline constexpr std::string_view kRolloutPathPattern =
    R"(^(.*)/sessions/(?:.*/)?rollout-.*-([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\.jsonl?$)";
/// A thread writer lock path, with the same groups.
inline constexpr std::string_view kLockPathPattern =
    R"(^(.*)/thread-writer-locks/([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\.lock$)";

/// The state database, with one row per thread in kThreadsTable; only ever opened read-only.
inline constexpr std::string_view kStateDatabase = "state_5.sqlite";
inline constexpr std::string_view kThreadsTable = "threads";
/// The session index: JSON lines mapping a thread id ("id") to the name its user gave it ("thread_name").
inline constexpr std::string_view kSessionIndex = "session_index.jsonl";

/// The queue database, whose table kQueueTable holds the messages queued for the agent's threads.
inline constexpr std::string_view kQueueDatabase = "queue_1.sqlite";
inline constexpr std::string_view kQueueTable = "queued_items";
/// The columns of kQueueTable that are relied on: the row's key, the thread, the queued message as JSON
/// text and when it was queued (Unix milliseconds).
inline constexpr std::array<std::string_view, 4> kQueueColumns = {"id", "thread_id", "payload_json",
                                                                  "created_at_ms"};

// --- the queue command

/// The arguments that queue a message for a thread, after the program itself: "queue", "--thread", the
/// thread id, "--message", the text. Each is one argument; no shell is involved. The command runs with
/// kHomeEnv set to the session's home.
[[nodiscard]] std::vector<std::string> QueueArgs(std::string_view thread_id, std::string_view message);

/// An output line of the queue command that begins with this text says that the message was queued.
inline constexpr std::string_view kQueuedReply = "Queued message";

}  // namespace emberline::codex
