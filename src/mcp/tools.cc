// The tool table and its input schemas.

#include "mcp/tools.h"

#include <vector>

#include "mcp/internal.h"

namespace emberline::mcp {

// Tells a client what the tools are and leads a call to its code. MakeTools builds one entry per
// tool, with its texts, its input schema, a read-only flag and a function that forwards to a
// Server method. The list is built once and then only read: ToolList turns it into the tools/list
// answer, and FindTool gives Server::Handle the entry to run. The schemas only inform the client;
// nothing here checks arguments against them, and each tool gets its arguments as raw text. The
// string below is sent as the instructions of the initialize answer.
const std::string_view kInstructions =
    "emberline keeps coding-agent sessions' prompt caches warm while they sit idle, so the next prompt reads "
    "the cache instead of paying to write the whole context again. It can also report how sessions are "
    "doing.\n"
    "\n"
    "- \"Keep this alive for N hours\" / \"until I stop it\": call keep_alive with hours or untilStopped; "
    "with "
    "no target it acts on the session that runs this tool.\n"
    "- Coordinating several agents: pick them with target (spawnedByMe, sessions, project, cwdPrefix, "
    "titleContains), keep them warm with keep_alive, check on them with agent_status, and block on "
    "wait_for_agents until one finishes, gets stuck or exits instead of polling.\n"
    "- stop_keep_alive ends plans; savings reports what keeping warm has saved.";

namespace {

// Members can be listed in reading order, such as type first; SortedObject puts the keys in byte
// order.
base::Json Prop(std::vector<std::pair<std::string, base::Json>> members) {
  return SortedObject(std::move(members));
}

base::Json TargetSchema() {
  base::Json props = SortedObject({
      {"self", Prop({{"type", "boolean"}, {"description", "the session that runs this tool"}})},
      {"sessions",
       Prop({{"type", "array"},
             {"items", Prop({{"type", "string"}})},
             {"description",
              "session keys (\"claude:<id>\", \"codex:<id>\") or bare ids, as list_sessions shows them"}})},
      {"spawnedByMe",
       Prop({{"type", "boolean"},
             {"description",
              "sessions whose agent process was started from this session's process (agents it launched in a "
              "shell, a terminal multiplexer started from it, and so on)"}})},
      {"all", Prop({{"type", "boolean"}, {"description", "every live session"}})},
      {"project", Prop({{"type", "string"},
                        {"description", "only sessions in this project (its repository root) or below it"}})},
      {"cwdPrefix",
       Prop({{"type", "string"},
             {"description", "only sessions whose working directory is this directory or below it"}})},
      {"titleContains", Prop({{"type", "string"},
                              {"description", "only sessions whose title contains this text (any case)"}})},
  });
  // By the description, spawnedByMe with project means the spawned sessions inside that project,
  // while project alone means all sessions there.
  return SortedObject({
      {"type", "object"},
      {"description",
       "Which sessions to act on. self, sessions, spawnedByMe and all each add sessions; project, cwdPrefix "
       "and "
       "titleContains narrow the result (given alone, they narrow all sessions). Leave it out to mean the "
       "session running this tool."},
      {"properties", props},
      {"additionalProperties", false},
  });
}

// Nothing is marked as required, so a tool has to cope with each argument missing. An empty list
// gives empty properties, and with additionalProperties false only {} then fits.
base::Json Schema(std::vector<std::pair<std::string, base::Json>> props) {
  return SortedObject({
      {"type", "object"},
      {"properties", SortedObject(std::move(props))},
      {"additionalProperties", false},
  });
}

// The bound is exclusive: 0.5 is valid, 0 is not. agent_status and wait_for_agents share it and
// differ only in the text.
base::Json StuckSchema(const char* description) {
  return Prop({{"type", "number"}, {"exclusiveMinimum", 0}, {"description", description}});
}

// The order here is the order tools/list shows, and the test expects it. Entries are filled by
// position: name, title, description, schema, read-only flag, function.
std::vector<Tool> MakeTools() {
  const base::Json target = TargetSchema();
  std::vector<Tool> tools;
  // The function captures nothing and gets the Server as an argument, so one table serves any
  // number of Server objects.
  tools.push_back(
      {"list_sessions", "List agent sessions",
       "List the live coding-agent sessions on this machine (Claude Code, Codex) with their project, "
       "status, cache expiry and keep-alive plan. The session running this tool is marked self.",
       Schema({{"target", target}}), true,
       [](Server& s, const base::Context& c, std::string_view a) { return s.ListSessions(c, a); }});
  // The false near the end marks a tool that changes plans. By the schema, hours and untilStopped
  // may both be given or both be left out, so KeepAlive has to settle those cases.
  tools.push_back(
      {"keep_alive", "Keep sessions warm",
       "Keep sessions' prompt caches warm while they are idle, for a number of hours or until stopped, by "
       "sending "
       "a tiny prompt just before each cache would expire. With no target it acts on the session running "
       "this "
       "tool (\"keep this alive for 24 hours\"). A session that already has a plan is extended, never "
       "shortened. "
       "A fixed-hours plan ends early at the session's break-even point, where pinging would cost more than "
       "re-writing the cache; untilStopped instead rolls forward with each human prompt.",
       Schema({{"target", target},
               {"hours", Prop({{"type", "number"},
                               {"exclusiveMinimum", 0},
                               {"description", "how many hours from now to keep the caches warm"}})},
               {"untilStopped",
                Prop({{"type", "boolean"},
                      {"description", "keep them warm until stop_keep_alive (or a long absence)"}})}}),
       false, [](Server& s, const base::Context& c, std::string_view a) { return s.KeepAlive(c, a); }});
  tools.push_back(
      {"stop_keep_alive", "Stop keeping sessions warm",
       "End the keep-alive plans of the target sessions (default: the session running this tool).",
       Schema({{"target", target}}), false,
       [](Server& s, const base::Context& c, std::string_view a) { return s.StopKeepAlive(c, a); }});
  // The default of 20 minutes stands only in this text and again under wait_for_agents; both have
  // to change along with the value the tools use.
  tools.push_back(
      {"agent_status", "Check on agents",
       "Report how the target sessions are doing, for a coordinator watching its agents: each one's state "
       "(working; idle = finished its turn and waiting for a prompt; waiting = stopped on a permission "
       "prompt or "
       "question; stuck = working with no model call for a while; exited), its latest summary, how long "
       "since it "
       "last made progress, its keep-alive plan, and a list of problems worth acting on. Use "
       "target.spawnedByMe "
       "or target.sessions to pick a swarm.",
       Schema({{"target", target},
               {"stuckAfterMinutes",
                StuckSchema(
                    "a working session with no model call for this long is reported stuck (default 20)")}}),
       true, [](Server& s, const base::Context& c, std::string_view a) { return s.AgentStatus(c, a); }});
  // A call may block for up to 3600 s by this schema. Serve runs each call on its own thread, so
  // other requests are still answered meanwhile.
  tools.push_back(
      {"wait_for_agents", "Wait for agents",
       "Block until one of the target sessions changes state (finishes its turn, starts working, gets stuck, "
       "exits) or, with until=\"all_idle\", until all of them are idle (returning early if one gets stuck, "
       "waits "
       "for an answer or exits); then return what changed and agent_status for them. Use this instead of "
       "polling. Returns at timeoutSeconds even if nothing changed.",
       Schema({{"target", target},
               {"until", Prop({{"type", "string"},
                               {"enum", base::Json::array({"any_change", "all_idle"})},
                               {"description", "default any_change"}})},
               {"timeoutSeconds",
                Prop({{"type", "number"},
                      {"minimum", 1},
                      {"maximum", 3600},
                      {"description", "default 300; keep it below your MCP client's tool timeout"}})},
               {"stuckAfterMinutes", StuckSchema("as for agent_status (default 20)")}}),
       true, [](Server& s, const base::Context& c, std::string_view a) { return s.WaitForAgents(c, a); }});
  tools.push_back({"savings", "Keep-alive savings",
                   "What keeping caches warm has saved and wasted so far, overall and for each live session.",
                   Schema({}), true,
                   [](Server& s, const base::Context& c, std::string_view a) { return s.Savings(c, a); }});
  return tools;
}

// A local static is built on the first call, and C++ makes other threads wait until it is
// complete, which matters because calls run in parallel.
const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = MakeTools();
  return tools;
}

}  // namespace

// The match is exact, including case. The pointer leads into the static table, so it stays valid
// until the program ends and the caller does not own it; null means no such tool.
const Tool* FindTool(std::string_view name) {
  for (const Tool& t : Tools()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

base::Json ToolList() {
  base::Json list = base::Json::array();
  for (const Tool& t : Tools()) {
    // Two of the hints are the same for each tool; only the title and readOnlyHint come from the
    // entry.
    base::Json annotations = SortedObject({{"title", t.title},
                                           {"readOnlyHint", t.read_only},
                                           {"idempotentHint", true},
                                           {"openWorldHint", false}});
    list.push_back(SortedObject({{"name", t.name},
                                 {"title", t.title},
                                 {"description", t.description},
                                 {"inputSchema", t.schema},
                                 {"annotations", annotations}}));
  }
  return SortedObject({{"tools", list}});
}

}  // namespace emberline::mcp
