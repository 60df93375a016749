/*
 * Drives a Rollout over JSONL files written into a temporary directory and checks the activities
 * and the summary it publishes. Small helpers turn seconds after a fixed start into record lines;
 * the fixture appends them to the followed file, polls once and reads the log back from its start.
 * The result is compared with expectations built by Act and Call, usually after Plain has cleared
 * the fields a case does not care about. A follower has to exist before Feed is called, so tests
 * start with Follow or Fresh, while FeedFixture makes one if needed. The tests at the end call
 * ReadHeader and IsInjected directly and need no follower.
 */
#include "codex/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/temp_dir.h"
#include "model/enums.h"

namespace emberline::model {

// Readable failure messages for the records compared below.
void PrintTo(const Activity& a, std::ostream* os) {
  *os << "{seq " << a.seq << ", " << ToString(a.kind) << " at " << base::FormatRfc3339(a.at);
  // A field that holds nothing is left out, so its absence in a failure message means a zero time,
  // an empty string, no usage or false. The function has to stay in the namespace of Activity,
  // because gtest finds it through its argument's type.
  if (!a.sent.IsZero()) *os << ", sent " << base::FormatRfc3339(a.sent);
  if (!a.model.empty()) *os << ", model " << a.model;
  if (a.usage) {
    *os << ", usage {in " << a.usage->input << ", out " << a.usage->output << ", read " << a.usage->cache_read
        << ", write " << a.usage->cache_write_5m << "}";
  }
  if (!a.ping_id.empty()) *os << ", ping " << a.ping_id;
  if (a.working) *os << ", working";
  *os << "}";
}

}  // namespace emberline::model

namespace emberline::codex {
namespace {

namespace fs = std::filesystem;
using model::Activity;
using model::ActivityKind;
using model::Usage;

base::Time At(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339); }

// Times of the hand-written lines: seconds after 2026-12-16T10:00:00Z.
std::string Stamp(double seconds) {
  // Fractions and negative values both work: 1.5 gives 10:00:01.5, and -30 gives 09:59:30, which
  // MetaLine needs for a start before its own line.
  const base::Time t =
      base::Time::FromUnixNano(At("2026-12-16T10:00:00Z").UnixNano() + static_cast<int64_t>(seconds * 1e9));
  return base::FormatRfc3339(t);
}
// Goes through the text of Stamp instead of adding nanoseconds directly, so an expected time loses
// the same precision in formatting as the time in the line it is compared with.
base::Time Sec(double seconds) { return At(Stamp(seconds)); }

// Builds the envelope that the hand-written records share. The result has no line feed; Write adds
// it, and the tests that build file contents themselves have to add their own.
std::string Line(double seconds, std::string_view type, const base::Json& payload) {
  base::Json line = {{"timestamp", Stamp(seconds)}, {"type", type}, {"payload", payload}};
  return line.dump();
}

base::Json MetaPayload(std::string_view id, double started, const base::Json& source = "cli") {
  return {{"id", id}, {"timestamp", Stamp(started)}, {"cwd", "/work/repo"}, {"source", source}};
}
// The payload's own time is 30 seconds before the line's. The two differ so that a test can tell
// which one became meta_start: for a line at 0 the payload's time is Sec(-30).
std::string MetaLine(double seconds, std::string_view id, const base::Json& source = "cli") {
  return Line(seconds, "session_meta", MetaPayload(id, seconds - 30, source));
}
// The extra braces around the element make content an array with one object in it. The element
// parameter lets a test send a type that does not count as typed text, such as input_image.
std::string UserLine(double seconds, std::string_view text, std::string_view element = "input_text") {
  return Line(seconds, "response_item",
              {{"type", "message"}, {"role", "user"}, {"content", {{{"type", element}, {"text", text}}}}});
}
std::string EventLine(double seconds, std::string_view type) {
  return Line(seconds, "event_msg", {{"type", type}});
}
// The input count includes the cached and the written tokens, as the tests that subtract them
// again rely on. The total is therefore input plus output, without adding the cache counts a
// second time.
base::Json UsageJson(int64_t in, int64_t cached, int64_t write, int64_t out) {
  return {{"input_tokens", in},   {"cached_input_tokens", cached}, {"cache_write_input_tokens", write},
          {"output_tokens", out}, {"reasoning_output_tokens", 0},  {"total_tokens", in + out}};
}
std::string RecordLine(double seconds, std::string_view response_id, int64_t in, int64_t cached,
                       int64_t out) {
  return Line(
      seconds, "token_usage_record",
      {{"response_id", response_id}, {"model", "gpt-test"}, {"usage", UsageJson(in, cached, 0, out)}});
}
// The running total and the last call's usage are set independently, so a test can let the total
// rise, stand still or fall. The last usage has a fixed input of 100, and its output works as a
// tag that shows which count became a call.
std::string CountLine(double seconds, int64_t total, int64_t out) {
  base::Json total_usage = UsageJson(total - out, 0, 0, out);
  total_usage["total_tokens"] = total;
  return Line(
      seconds, "event_msg",
      {{"type", "token_count"},
       {"info", {{"total_token_usage", total_usage}, {"last_token_usage", UsageJson(100, 0, 0, out)}}}});
}
std::string ModelLine(double seconds, std::string_view model) {
  return Line(seconds, "turn_context", {{"model", model}});
}

Activity Act(ActivityKind kind, base::Time at) {
  Activity a;
  a.kind = kind;
  a.at = at;
  return a;
}
// The time at is when the usage was recorded and sent is when the request is taken to have gone
// out. They are separate arguments because most expectations here differ in exactly these two.
Activity Call(ActivityKind kind, base::Time at, base::Time sent, Usage usage, std::string ping_id = "") {
  Activity a = Act(kind, at);
  a.sent = sent;
  a.usage = usage;
  a.ping_id = std::move(ping_id);
  return a;
}
// The input here is what remains after cache reads and writes are taken off, unlike the input of
// UsageJson. A record of 1000 tokens with 900 cached is expected as U(100, ..., 900).
Usage U(int64_t input, int64_t output, int64_t read, int64_t write = 0) {
  return Usage{
      .input = input, .output = output, .cache_read = read, .cache_write_5m = write, .cache_write_1h = 0};
}

// The activities without their sequence numbers and models, for comparing with expectations that
// name only what a case is about.
std::vector<Activity> Plain(std::vector<Activity> acts, bool keep_model = false) {
  for (Activity& a : acts) {
    a.seq = 0;
    if (!keep_model) a.model.clear();
  }
  return acts;
}
std::vector<ActivityKind> Kinds(const std::vector<Activity>& acts) {
  std::vector<ActivityKind> out;
  for (const Activity& a : acts) out.push_back(a.kind);
  return out;
}

// A file that cannot be opened gives an empty vector and no failure of its own, so a wrong fixture
// name shows up as missing activities. Line feeds are dropped here and put back by Write.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test its own directory, log and fixed clock. The follower stays null until Follow or
// Fresh makes one, which leaves a test free to write the file first or to choose other options.
class RolloutTest : public ::testing::Test {
 protected:
  // Only names the file. It comes into being with the first Write, so a test that polls before
  // writing would poll a missing file.
  void SetUp() override {
    path_ = dir_ + "/rollout-2026-12-16T10-00-00-0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000.jsonl";
    log_ = std::make_shared<tail::ActivityLog>();
  }
  // Ends the follower while everything it uses still exists. Members are destroyed in reverse
  // order, so clock_, declared after ro_, would otherwise be gone before the follower whose
  // callback reads it.
  void TearDown() override { ro_.reset(); }

  // A follower of a new file with a new log.
  Rollout& Fresh(const std::string& name) {
    // A new log as well as a new file, so numbering begins at 1 again and loops over cases do not
    // see each other's activities.
    path_ = dir_ + "/" + name;
    log_ = std::make_shared<tail::ActivityLog>();
    return Follow();
  }
  // Keeps the current path_ and log_, so a test that moves to another file sets path_ first. The
  // new follower is built before the assignment destroys an old one; a test that wants the old one
  // gone earlier calls ro_.reset() itself. An unset clock is replaced by clock_, which makes reset
  // times predictable.
  Rollout& Follow(RolloutOptions options = {}) {
    if (!options.now) options.now = [this] { return clock_; };
    ro_ = std::make_unique<Rollout>(path_, log_, std::move(options));
    return *ro_;
  }
  // The stream is closed on return, so the lines are in the file before the next poll. With append
  // false the old contents are dropped, which is how a test makes the file shorter than what was
  // already read.
  void Write(const std::vector<std::string>& lines, bool append = true) {
    std::ofstream out(path_, append ? std::ios::app : std::ios::trunc);
    for (const std::string& l : lines) out << l << '\n';
  }
  // Writes the lines, polls once and returns every published activity.
  std::vector<Activity> Feed(const std::vector<std::string>& lines) {
    Write(lines);
    // One poll has to be enough, which holds as long as the file is read in the foreground. A test
    // that forces a background read polls in a loop instead of using Feed.
    const RolloutPoll r = ro_->Poll();
    EXPECT_FALSE(r.loading);
    // The message reads the error only when the expectation fails, since gtest evaluates streamed
    // values on failure alone; with no error the optional is not touched.
    EXPECT_FALSE(r.error.has_value()) << r.error->what();
    // Returns the whole log and not just what this poll added. After two feeds that gave one and
    // two activities the result has three, and indexes from the first feed still hold.
    return ro_->Activity(0);
  }
  std::vector<Activity> FeedFixture(const std::string& name) {
    if (ro_ == nullptr) Follow();
    return Feed(ReadLines(std::string(EMBERLINE_TESTDATA) + "/" + name));
  }

  // Has to come before dir_, which is initialized from it, and before ro_, so that the directory
  // outlives the follower.
  const base::TempDir temp_{"codex-rollout"};
  const std::string dir_ = temp_.path();
  std::string path_;
  std::shared_ptr<tail::ActivityLog> log_;
  std::unique_ptr<Rollout> ro_;
  // Two hours after the start of the hand-written lines, so a time taken from the clock cannot be
  // mistaken for one taken from a line.
  base::Time clock_ = At("2026-12-16T12:00:00Z");
};

// --- captured rollouts

TEST_F(RolloutTest, CapturedPromptAndQueuedPingGiveTheirCallsAndReply) {
  const std::vector<Activity> acts = FeedFixture("rollout-queue.jsonl");
  const base::Time prompt = At("2026-12-16T06:33:31.760Z");
  const base::Time ping = At("2026-12-16T06:34:33.012Z");
  Activity human = Act(ActivityKind::kHuman, prompt);
  // The expected input is the recorded input less the cached part: 11473 - 8604 = 2869. The call
  // counts as sent at the prompt's time and recorded 226 ms later.
  Activity call =
      Call(ActivityKind::kAssistant, At("2026-12-16T06:33:31.986Z"), prompt, U(11473 - 8604, 10, 8604));
  Activity queued = Act(ActivityKind::kPing, ping);
  queued.ping_id = "0123456789abcdef";
  Activity pong = Call(ActivityKind::kPingReply, At("2026-12-16T06:34:33.122Z"), ping,
                       U(11555 - 8666, 1, 8666), "0123456789abcdef");
  for (Activity* a : {&human, &call, &queued, &pong}) a->model = "mock-model";
  EXPECT_EQ(Plain(acts, true), (std::vector<Activity>{human, call, queued, pong}));
  EXPECT_EQ(acts.front().seq, 1);
  EXPECT_EQ(acts.back().seq, 4);

  Summary want;
  want.meta_cwd = "/home/dev/codex-probe/repo";
  want.meta_start = At("2026-12-16T06:32:54.903Z");
  want.first_human = "Say hello in one short sentence.";
  want.model = "mock-model";
  want.busy = false;
  want.busy_since = At("2026-12-16T06:34:33.134Z");
  // The last call is dated by when its request was sent, here the ping at 33.012, and not by when
  // its usage was recorded at 33.122.
  want.last_call = ping;
  want.last_human = prompt;
  want.last_event = At("2026-12-16T06:34:33.134Z");
  // The context is the full input of the latest call, cached tokens included. The totals below add
  // up the split counts instead: input 2869 + 2889 = 5758 and cache reads 8604 + 8666 = 17270.
  want.context_tokens = 11555;
  want.totals = U(11473 - 8604 + 11555 - 8666, 11, 8604 + 8666);
  EXPECT_EQ(ro_->Published(), want);
}

TEST_F(RolloutTest, CapturedInterruptedTurnEndsBusyWithoutACall) {
  const std::vector<Activity> acts = FeedFixture("rollout-interrupted.jsonl");
  const base::Time first = At("2026-12-16T06:43:57.846Z");
  EXPECT_EQ(
      Plain(acts),
      (std::vector<Activity>{
          Act(ActivityKind::kHuman, first),
          Call(ActivityKind::kAssistant, At("2026-12-16T06:43:58.022Z"), first, U(11469 - 8601, 10, 8601)),
          Act(ActivityKind::kHuman, At("2026-12-16T06:44:22.547Z")),
      }));
  const Summary s = ro_->Published();
  // The second prompt never got a call, yet the turn is over: busy is cleared and busy_since moves
  // to that end, about three seconds after the prompt. The last call stays the one sent for the
  // first prompt.
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.busy_since, At("2026-12-16T06:44:25.532Z"));
  EXPECT_EQ(s.last_human, At("2026-12-16T06:44:22.547Z"));
  EXPECT_EQ(s.first_human, "Hello from tuiA.");
  EXPECT_EQ(s.last_call, first);
}

TEST_F(RolloutTest, CapturedCompactCountsItsCallAndResets) {
  const std::vector<Activity> acts = FeedFixture("rollout-compact.jsonl");
  const base::Time first = At("2026-12-16T06:43:58.164Z");
  const base::Time compact = At("2026-12-16T06:44:32.907Z");
  Activity compact_call =
      Call(ActivityKind::kAssistant, At("2026-12-16T06:44:33.094Z"), compact, U(5422 - 4066, 10, 4066));
  compact_call.working = true;  // the reset came between the call and the end of its turn
  EXPECT_EQ(
      Plain(acts),
      (std::vector<Activity>{
          Act(ActivityKind::kHuman, first),
          Call(ActivityKind::kAssistant, At("2026-12-16T06:43:58.329Z"), first, U(11469 - 8601, 10, 8601)),
          compact_call,
          Act(ActivityKind::kReset, At("2026-12-16T06:44:33.104Z")),
      }));
  const Summary s = ro_->Published();
  // The reset of a compaction is an entry in the log and does not clear the counts. The context
  // remains that of the compacting call, and the totals hold both calls, with input 2868 + 1356 =
  // 4224.
  EXPECT_EQ(s.context_tokens, 5422);
  EXPECT_EQ(s.totals, U(11469 - 8601 + 5422 - 4066, 20, 8601 + 4066));
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.first_human, "Hello from tuiB.") << "a reset keeps the summary";
}

// Rollouts without per-call usage records: the cumulative token counts of the same captures give the
// same calls, each at its count's time.
TEST_F(RolloutTest, CapturedTokenCountsStandInForMissingUsageRecords) {
  for (const char* name : {"rollout-queue.jsonl", "rollout-interrupted.jsonl", "rollout-compact.jsonl"}) {
    SCOPED_TRACE(name);
    const std::string all = std::string(EMBERLINE_TESTDATA) + "/" + name;
    std::vector<std::string> counts_only;
    for (const std::string& line : ReadLines(all)) {
      // Matches the raw text, so it depends on the captures having no space after the colon. With
      // a space the records would stay in and both runs would read the same lines.
      if (line.find(R"("type":"token_usage_record")") == std::string::npos) counts_only.push_back(line);
    }

    Fresh(std::string("records-") + name);
    std::vector<Activity> with_records = Feed(ReadLines(all));
    const Summary summary_with = ro_->Published();
    Fresh(std::string("counts-") + name);
    std::vector<Activity> with_counts = Feed(counts_only);

    // Has to stop the test on a mismatch, because the loop indexes both vectors with the same i.
    // The recorded times are left out of the comparison, as a count and a usage record are
    // separate lines with their own times.
    ASSERT_EQ(Kinds(with_counts), Kinds(with_records));
    for (size_t i = 0; i < with_counts.size(); ++i) {
      EXPECT_EQ(with_counts[i].usage, with_records[i].usage);
      EXPECT_EQ(with_counts[i].sent, with_records[i].sent);
      EXPECT_EQ(with_counts[i].ping_id, with_records[i].ping_id);
    }
    EXPECT_EQ(ro_->Published().totals, summary_with.totals);
  }
}

// --- model calls

TEST_F(RolloutTest, UsageRecordsAreCountedOncePerResponseId) {
  Follow();
  const std::vector<Activity> acts = Feed({
      MetaLine(0, "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000"),
      RecordLine(1, "resp_1", 1000, 900, 5),
      RecordLine(2, "resp_1", 1000, 900, 5),
      RecordLine(3, "", 400, 0, 6),
      RecordLine(4, "", 400, 0, 6),
  });
  // Two records of resp_1 make one call, but an empty id identifies nothing, so both records
  // without one count. The totals follow: input 100 + 400 + 400, output 5 + 6 + 6 = 17 and cache
  // reads 900 once.
  EXPECT_EQ(Kinds(acts), (std::vector<ActivityKind>(3, ActivityKind::kAssistant)));
  EXPECT_EQ(ro_->Published().totals, U(100 + 400 + 400, 17, 900));
}

TEST_F(RolloutTest, TotalsSaturateAtTheLargestCount) {
  Follow();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Feed({RecordLine(1, "a", kMax, 0, 0), RecordLine(2, "b", kMax, 0, 0)});
  // Adding the two calls would overflow a signed 64-bit count, so the sum has to stop at the
  // maximum instead of wrapping to a negative total.
  EXPECT_EQ(ro_->Published().totals, U(kMax, 0, 0));
}

TEST_F(RolloutTest, TokenCountsGiveCallsOnlyForRisingTotalsAndOnlyWithoutUsageRecords) {
  Follow();
  std::vector<Activity> acts = Feed({
      CountLine(1, 0, 1),  // a first total of 0 is no call
      CountLine(2, 100, 2),
      CountLine(3, 100, 3),
      CountLine(4, 90, 4),
      CountLine(5, 150, 5),
  });
  std::vector<int64_t> outputs;
  for (const Activity& a : acts) outputs.push_back(a.usage->output);
  // Only the rises from 0 to 100 and to 150 give calls. The repeated 100 and the drop to 90 give
  // none, and their tags 3 and 4 are missing.
  EXPECT_EQ(outputs, (std::vector<int64_t>{2, 5}));

  acts = Feed({RecordLine(6, "resp_1", 100, 0, 6), CountLine(7, 1000, 7)});
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts.back().usage->output, 6) << "no count after the first usage record";

  // A new file (shorter than what was read) starts over: counts are used again.
  Write({CountLine(8, 50, 8)}, /*append=*/false);
  // Writes nothing and only polls, so that the follower notices the truncated file.
  acts = Feed({});
  // The three earlier activities stay in the log, followed by the reset and the new call. The new
  // total of 50 is below the earlier 150, so it can only count because the remembered total was
  // dropped together with the fact that a usage record had been seen.
  ASSERT_EQ(acts.size(), 5u);
  EXPECT_EQ(acts[3].kind, ActivityKind::kReset);
  EXPECT_EQ(acts[3].at, clock_) << "a reset of the file is stamped with the clock";
  EXPECT_EQ(acts[4].usage->output, 8);
}

TEST_F(RolloutTest, CallUsageSplitsInputFromCacheReadsAndWrites) {
  Follow();
  const std::vector<Activity> acts =
      Feed({Line(1, "token_usage_record", {{"response_id", "r"}, {"usage", UsageJson(1000, 900, 200, 7)}})});
  ASSERT_EQ(acts.size(), 1u);
  // 1000 - 900 - 200 would be -100, so the input stops at 0. The context below still uses the
  // unsplit 1000.
  EXPECT_EQ(acts[0].usage, U(0, 7, 900, 200));
  EXPECT_EQ(ro_->Published().context_tokens, 1000);
}

TEST_F(RolloutTest, RequestSentTimeComesFromTheLatestTrigger) {
  Follow();
  const std::vector<Activity> acts = Feed({
      RecordLine(10, "a", 10, 0, 1),  // nothing before it: no sent time
      RecordLine(20, "b", 10, 0, 1),  // no trigger: the previous call
      Line(25, "response_item", {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "ok"}}),
      RecordLine(30, "c", 10, 0, 1),                                 // a tool result
      EventLine(45, "task_started"), RecordLine(40, "d", 10, 0, 1),  // a trigger after the call
      Line(35, "response_item", {{"type", "custom_tool_call_output"}, {"output", "late"}}),
      RecordLine(50, "e", 10, 0, 1),  // a trigger before the previous call
  });
  ASSERT_EQ(acts.size(), 5u);
  // With neither a trigger nor an earlier call there is nothing to date the request by, so sent
  // stays zero instead of taking the call's own time.
  EXPECT_TRUE(acts[0].sent.IsZero());
  EXPECT_EQ(acts[1].sent, Sec(10));
  EXPECT_EQ(acts[2].sent, Sec(25));
  // File order and times disagree on purpose here. The trigger at 45 is later than its call at 40,
  // and a request cannot go out after its usage was recorded, so sent is capped at 40.
  EXPECT_EQ(acts[3].sent, Sec(40));
  // The trigger at 35 lies before the previous call at 40, so sent is raised to that call's time.
  // Together with the cap above, this keeps sent between the previous call and the call itself.
  EXPECT_EQ(acts[4].sent, Sec(40));
  EXPECT_EQ(ro_->Published().last_call, Sec(40));
}

TEST_F(RolloutTest, EndOfTurnClearsWorkingOfTheCallJustBefore) {
  Follow();
  std::vector<Activity> acts = Feed({EventLine(1, "task_started"), RecordLine(2, "a", 10, 0, 1)});
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_TRUE(acts[0].working);
  // The end of a turn adds no activity. It changes the flag on one that an earlier poll had
  // already published, which is visible because Feed reads the log again from its start.
  acts = Feed({EventLine(3, "task_complete")});
  EXPECT_FALSE(acts[0].working);

  acts = Feed({EventLine(4, "task_started"), RecordLine(5, "b", 10, 0, 1), UserLine(6, "next question"),
               EventLine(7, "turn_aborted")});
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_TRUE(acts[1].working) << "a human input after the call keeps it as it was";
  EXPECT_FALSE(ro_->Published().busy);
  EXPECT_EQ(ro_->Published().busy_since, Sec(7));
}

// --- user input

TEST_F(RolloutTest, InjectedContextAndOtherElementsAreNotUserInput) {
  Follow();
  const std::vector<Activity> acts = Feed({
      EventLine(1, "task_started"),
      UserLine(2, "  \n<environment_context>\n  <cwd>/work</cwd>\n</environment_context>"),
      UserLine(3, "look at this picture", "input_image"),
      Line(4, "response_item",
           {{"type", "message"},
            {"role", "developer"},
            {"content", {{{"type", "input_text"}, {"text", "rules"}}}}}),
      RecordLine(5, "a", 10, 0, 1),
      Line(6, "response_item",
           {{"type", "message"},
            {"role", "user"},
            {"content",
             {{{"type", "input_text"}, {"text", "<user_instructions>be brief</user_instructions>"}},
              {{"type", "input_text"}, {"text", "  first line"}},
              {{"type", "text"}, {"text", "second line  "}}}}}),
  });
  ASSERT_EQ(acts.size(), 2u);
  // The call is dated by task_started at 1. The context at 2, the picture at 3 and the developer
  // message at 4 all come later, and if one of them were a trigger, sent would be its time.
  EXPECT_EQ(acts[0].sent, Sec(1)) << "injected context is no trigger";
  EXPECT_EQ(acts[1].kind, ActivityKind::kHuman);
  EXPECT_EQ(acts[1].at, Sec(6));
  // The injected element is dropped while the rest of the same message counts. The remaining texts
  // are joined by a line feed, without the blanks at the outer ends.
  EXPECT_EQ(ro_->Published().first_human, "first line\nsecond line");
}

TEST_F(RolloutTest, CallsAfterAPingReplyToItUntilTheTurnEnds) {
  struct Case {
    const char* name;
    std::string end;        // the record that ends the ping's turn
    ActivityKind end_kind;  // what it adds to the log, or kUnset
  };
  const std::vector<Case> cases = {
      {"task_complete", EventLine(4, "task_complete"), ActivityKind::kUnset},
      {"turn_aborted", EventLine(4, "turn_aborted"), ActivityKind::kUnset},
      {"human input", UserLine(4, "back again"), ActivityKind::kHuman},
      {"compacted", Line(4, "compacted", {{"message", "summary"}}), ActivityKind::kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(std::string(c.name) + ".jsonl");
    const std::vector<Activity> acts = Feed({
        EventLine(1, "task_started"),
        UserLine(2, "[emberline id=abc] Reply only: pong"),
        RecordLine(3, "a", 10, 0, 1),
        c.end,
        RecordLine(5, "b", 10, 0, 1),
    });
    // Built per case: a human input gives ping, reply, human, assistant, while task_complete adds
    // nothing and leaves three entries. The call at 5 has to be an ordinary one in all four cases,
    // since the ping's turn has ended.
    std::vector<ActivityKind> want = {ActivityKind::kPing, ActivityKind::kPingReply};
    if (c.end_kind != ActivityKind::kUnset) want.push_back(c.end_kind);
    want.push_back(ActivityKind::kAssistant);
    ASSERT_EQ(Kinds(acts), want);
    EXPECT_EQ(acts[0].ping_id, "abc");
    EXPECT_EQ(acts[1].ping_id, "abc");
    // The ping's text at 2 is a later trigger than the start of the turn at 1, so the reply is
    // dated from the ping itself.
    EXPECT_EQ(acts[1].sent, Sec(2));
    EXPECT_EQ(acts.back().ping_id, "");
  }
}

TEST_F(RolloutTest, OnlyATurnThatBeginsWithTheMarkerIsAPing) {
  Follow();
  const std::vector<Activity> acts = Feed({
      UserLine(1, "[emberline] Reply only: pong"),
      UserLine(2, "what does [emberline id=xyz] mean?"),
  });
  ASSERT_EQ(Kinds(acts), (std::vector<ActivityKind>{ActivityKind::kPing, ActivityKind::kHuman}));
  // A marker without an id is still a ping, so an empty ping_id does not mean that an activity is
  // not one; the kind decides.
  EXPECT_EQ(acts[0].ping_id, "");
  const Summary s = ro_->Published();
  EXPECT_EQ(s.first_human, "what does [emberline id=xyz] mean?") << "a ping is no human turn";
  EXPECT_EQ(s.last_human, Sec(2));
}

// --- session meta and the replay window

TEST_F(RolloutTest, AnotherConversationsMetaWithinTwoSecondsReplaysIt) {
  Follow();
  const std::string own = "0190AAAA-bbbb-7ccc-8ddd-eeeeffff0000";
  // The other meta at 1 falls within two seconds of the own one and starts a replay. The prompt,
  // the call, the compaction and the count that follow leave no activity, but the model at 1.9 is
  // kept and appears on the new prompt at 3. Repeating the own meta at 4 adds a reset.
  const std::vector<Activity> acts = Feed({
      MetaLine(0, own), MetaLine(1, "0180aaaa-0000-7000-8000-000000000001", base::Json{{"subagent", "x"}}),
      UserLine(1.5, "an old prompt"), RecordLine(1.6, "old", 10, 0, 1),
      Line(1.7, "compacted", {{"message", "old summary"}}), CountLine(1.8, 500, 1),
      ModelLine(1.9, "old-model"),
      UserLine(3, "a new prompt"),  // more than 2 s after the own meta: the replay is over
      MetaLine(4, own),             // the own meta again
  });
  EXPECT_EQ(Plain(acts, true), (std::vector<Activity>{
                                   [&] {
                                     Activity a = Act(ActivityKind::kHuman, Sec(3));
                                     a.model = "old-model";
                                     return a;
                                   }(),
                                   Act(ActivityKind::kReset, Sec(4)),
                               }));
  const Summary s = ro_->Published();
  // The repeated meta has a payload time of 4 - 30 = -26, so the start is that of the first own
  // meta and is not replaced.
  EXPECT_EQ(s.meta_start, Sec(-30));
  EXPECT_FALSE(s.subagent) << "only the own meta counts";
  EXPECT_EQ(s.first_human, "a new prompt");
  EXPECT_EQ(s.last_event, Sec(4));
}

TEST_F(RolloutTest, TheOwnMetaAgainEndsAReplay) {
  Follow();
  const std::string own = "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000";
  // The prompt at 1.2 is still within two seconds of the first meta, so it counts only because the
  // repeated own meta at 1 ended the replay. The foreign meta at 5 comes too late to begin another
  // one.
  const std::vector<Activity> acts = Feed({
      MetaLine(0, own),
      MetaLine(0.5, "0180aaaa-0000-7000-8000-000000000001"),
      UserLine(0.7, "old"),
      MetaLine(1, own),
      UserLine(1.2, "new"),
      MetaLine(5, "0180aaaa-0000-7000-8000-000000000002"),
      UserLine(5.1, "not a replay"),
  });
  EXPECT_EQ(Plain(acts),
            (std::vector<Activity>{Act(ActivityKind::kReset, Sec(1)), Act(ActivityKind::kHuman, Sec(1.2)),
                                   Act(ActivityKind::kHuman, Sec(5.1))}));
}

TEST_F(RolloutTest, AnObjectSourceMarksASubagent) {
  Follow();
  // Built by hand because MetaPayload would add a payload time, and this case needs the fallback
  // to the line's time. The source is an object where the other helpers pass a string.
  Feed({Line(0, "session_meta",
             {{"id", "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000"},
              {"cwd", "/work/repo"},
              {"source", {{"subagent", {{"thread_spawn", {{"depth", 1}}}}}}}})});
  const Summary s = ro_->Published();
  EXPECT_TRUE(s.subagent);
  EXPECT_EQ(s.meta_start, Sec(0)) << "no payload time: the line's";
  EXPECT_EQ(s.meta_cwd, "/work/repo");
}

// --- lines that cannot be read

TEST_F(RolloutTest, UnreadableLinesAndTimesAreSkippedQuietly) {
  Follow();
  const std::vector<Activity> acts = Feed({
      "not json at all",
      "[1,2,3]",
      "",
      R"({"timestamp":12,"type":"response_item","payload":{}})",
      R"({"timestamp":"2026-12-16T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":"oops"}})",
      R"({"timestamp":"2026-12-16T10:00:01Z","type":"token_usage_record","payload":{"response_id":"r","usage":{"input_tokens":"many"}}})",
      R"({"timestamp":"2026-12-16T10:00:01Z","type":"token_usage_record","payload":{"response_id":"r2"}})",
      UserLine(2, "hello"),
      R"({"timestamp":"yesterday","type":"token_usage_record","payload":{"response_id":"r3","usage":{"input_tokens":5}}})",
      R"({"timestamp":"2026-12-16T10:00:03Z","type":"world_state","payload":{"anything":[1,{"x":null}]}})",
  });
  ASSERT_EQ(Kinds(acts), (std::vector<ActivityKind>{ActivityKind::kHuman, ActivityKind::kAssistant}));
  // An unreadable time does not discard the usage: the r3 record still becomes a call, only with a
  // zero time. The record with a text for its token count and the one without usage give no call.
  EXPECT_TRUE(acts[1].at.IsZero());
  EXPECT_EQ(acts[1].sent, Sec(2)) << "an unreadable time never caps the sent time";
  EXPECT_EQ(ro_->Published().last_event, Sec(3)) << "any record's time counts, an unreadable one never";
}

// A line damaged on disk (a value missing, as an interrupted write or another tool leaves it) reads as
// no line at all, wherever the damage sits and whatever the line's type, and the lines around it count.
TEST_F(RolloutTest, ALineWithAValueMissingIsSkippedAndItsNeighboursCount) {
  // The damaged lines get a time after both good ones, so that a time taken from them as a trigger
  // or as the last event can be told apart from the right values.
  const std::string at = R"("timestamp":")" + Stamp(9) + R"(",)";
  struct Case {
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"unused usage member",
       "{" + at +
           R"("type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1,"reasoning_output_tokens":}}}})"},
      {"unnamed usage member",
       R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"":}}}})"},
      {"last usage",
       "{" + at +
           R"("type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":900},"last_token_usage":{"input_tokens":}}}})"},
      {"unused info member",
       "{" + at +
           R"("type":"event_msg","payload":{"type":"token_count","info":{"model_context_window":,"total_token_usage":{"total_tokens":900},"last_token_usage":{"input_tokens":1}}}})"},
      {"payload before its type",
       "{" + at +
           R"("payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":900,"x":},"last_token_usage":{"input_tokens":1}}},"type":"event_msg"})"},
      {"usage record",
       "{" + at +
           R"("type":"token_usage_record","payload":{"response_id":"r9","usage":{"input_tokens":7,"reasoning_output_tokens":},"model":"m"}})"},
      {"usage record member",
       "{" + at +
           R"("type":"token_usage_record","payload":{"turn_id":,"response_id":"r9","usage":{"input_tokens":7}}})"},
      {"top-level member", "{" + at + R"("extra":,"type":"turn_context","payload":{"model":"gpt-bad"}})"},
      {"turn context", "{" + at + R"("type":"turn_context","payload":{"cwd":,"model":"gpt-bad"}})"},
      {"session meta",
       "{" + at + R"("type":"session_meta","payload":{"id":"other","cli_version":,"cwd":"/bad"}})"},
      {"session meta source",
       "{" + at + R"("type":"session_meta","payload":{"id":"other","source":,"cwd":"/bad"}})"},
      {"user message element",
       "{" + at +
           R"("type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"bad","x":}]}})"},
      {"user message member",
       "{" + at +
           R"("type":"response_item","payload":{"type":"message","id":,"role":"user","content":[{"type":"input_text","text":"bad"}]}})"},
      {"other item",
       "{" + at + R"("type":"response_item","payload":{"type":"function_call_output","output":}})"},
      {"event", "{" + at + R"("type":"event_msg","payload":{"type":"task_started","turn_id":}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(std::string("rollout-") + c.name + ".jsonl");
    // The good lines are chosen to expose partial reading. If a damaged count's total of 900 were
    // remembered, 500 would be no rise and give no call; if a damaged usage record were noted,
    // counts would no longer be used. A damaged tool output or task start at 9 would move sent
    // from 1 to the call's own 3.
    const std::vector<Activity> acts = Feed({UserLine(1, "first"), c.line, CountLine(3, 500, 5)});
    EXPECT_EQ(Plain(acts, true),
              (std::vector<Activity>{Act(ActivityKind::kHuman, Sec(1)),
                                     Call(ActivityKind::kAssistant, Sec(3), Sec(1), U(100, 5, 0))}));
    const Summary s = ro_->Published();
    EXPECT_EQ(s.last_event, Sec(3));
    EXPECT_EQ(s.totals, U(100, 5, 0));
    EXPECT_EQ(s.first_human, "first");
    EXPECT_EQ(s.model, "");
    EXPECT_EQ(s.meta_cwd, "");
  }
}

// The agent writes each record's type first, but members in any order read the same.
TEST_F(RolloutTest, MembersInAnyOrderAreRead) {
  Follow();
  // The payload comes before the type that says how to read it, and inside the message the content
  // comes before its role. A reader that decided on each member as it arrived would miss both
  // records.
  const std::vector<Activity> acts = Feed({
      R"({"payload":{"content":[{"text":"hello","type":"input_text"}],"role":"user","type":"message"},"timestamp":")" +
          Stamp(1) + R"(","type":"response_item"})",
      R"({"payload":{"info":{"last_token_usage":{"output_tokens":5,"input_tokens":100},"total_token_usage":{"total_tokens":500}},"type":"token_count"},"type":"event_msg","timestamp":")" +
          Stamp(3) + R"("})",
  });
  EXPECT_EQ(Plain(acts),
            (std::vector<Activity>{Act(ActivityKind::kHuman, Sec(1)),
                                   Call(ActivityKind::kAssistant, Sec(3), Sec(1), U(100, 5, 0))}));
  EXPECT_EQ(ro_->Published().first_human, "hello");
}

// The parser gives back what a long line made it take; the lines after it must read as before.
TEST_F(RolloutTest, ALongLineAndTheShortOnesAfterItAreRead) {
  Follow();
  const std::string long_text(size_t{3} << 20, 'x');
  const std::vector<Activity> acts =
      Feed({UserLine(1, long_text), RecordLine(2, "a", 10, 0, 1), UserLine(3, "short")});
  ASSERT_EQ(Kinds(acts), (std::vector<ActivityKind>{ActivityKind::kHuman, ActivityKind::kAssistant,
                                                    ActivityKind::kHuman}));
  // The prompt of 3 MiB is expected in full, so the summary does not shorten the first human text.
  EXPECT_EQ(ro_->Published().first_human, long_text);
  EXPECT_EQ(acts[1].sent, Sec(1));
}

// --- publishing

TEST_F(RolloutTest, ReadersSeeOnlyWhatAPollPublished) {
  Follow();
  Write({UserLine(1, "hello")});
  // Writing to the file changes nothing for readers until a poll has read it.
  EXPECT_TRUE(ro_->Activity(0).empty());
  ASSERT_FALSE(ro_->Poll().error.has_value());
  EXPECT_EQ(ro_->Activity(0).size(), 1u);

  // Lines delivered but not yet vouched for by a poll stay hidden. A line comes with the padding that a
  // Tailer's lines have after them.
  const std::string more = UserLine(2, "more");
  const std::string padded = more + std::string(tail::kLinePadding, ' ');
  // The view ends where the line ends, but it has to be cut from the padded string so that the
  // padding follows it in memory. A view of more alone would not provide those bytes.
  ro_->Line(std::string_view(padded).substr(0, more.size()));
  EXPECT_EQ(ro_->Activity(0).size(), 1u);
  EXPECT_EQ(ro_->Published().last_human, Sec(1));

  // A poll that fails still publishes what was read.
  fs::remove(path_);
  const RolloutPoll r = ro_->Poll();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(base::is(*r.error, base::ErrNotExist));
  // The argument is the last sequence number already known, so 1 gives just the second activity.
  // Since numbers start at 1, the 0 used elsewhere gives the whole log.
  EXPECT_EQ(ro_->Activity(1).size(), 1u);
  EXPECT_EQ(ro_->Published().last_human, Sec(2));
}

TEST_F(RolloutTest, NothingIsPublishedWhileABackgroundReadRuns) {
  Write({MetaLine(0, "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000"), UserLine(1, "hello")});
  // A limit of 16 bytes is far below the size of the two lines, which pushes the first read into
  // the background. The empty clock is filled in by Follow.
  Follow({.tail = {.max_line = 0, .max_initial = 0, .sync_limit = 16}, .now = {}});
  ASSERT_TRUE(ro_->Poll().loading);
  EXPECT_TRUE(ro_->Activity(0).empty());
  EXPECT_EQ(ro_->Published(), Summary{});
  RolloutPoll r;
  // The background result is published by a poll, so waiting alone would not be enough; the loop
  // has to keep polling until loading is false.
  do {
    std::this_thread::yield();
    r = ro_->Poll();
  } while (r.loading);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(ro_->Activity(0).size(), 1u);
  EXPECT_EQ(ro_->Published().first_human, "hello");
}

TEST_F(RolloutTest, ResetForgetsTheFileButKeepsTheNumbersAndThePublishedSummary) {
  Follow();
  Feed({MetaLine(0, "0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000"), EventLine(1, "task_started"),
        UserLine(2, "[emberline id=p1] Reply only: pong"), RecordLine(3, "a", 10, 0, 1)});

  // The thread moved to another file: a new follower on the same log resets at once.
  path_ = dir_ + "/rollout-2026-12-16T11-00-00-0190aaaa-bbbb-7ccc-8ddd-eeeeffff0000.jsonl";
  // The old follower is gone before the new one takes over the shared log, so the two never exist
  // at the same time.
  ro_.reset();
  Follow();
  ro_->Reset();
  EXPECT_EQ(ro_->Published(), Summary{}) << "a new follower has published nothing yet";
  std::vector<Activity> acts = Feed({RecordLine(4, "a", 10, 0, 1)});
  // Ping, reply, reset and the new call: the log goes on across the two followers, which is why
  // the reset has number 3. The id a was used in the first file and counts again here, and the
  // totals hold only the new file's call.
  ASSERT_EQ(acts.size(), 4u);
  EXPECT_EQ(acts[2].seq, 3);
  EXPECT_EQ(acts[2].kind, ActivityKind::kReset);
  EXPECT_EQ(acts[2].at, clock_);
  EXPECT_EQ(acts[3].kind, ActivityKind::kAssistant) << "no ping survives a reset, and ids are forgotten";
  const Summary after = ro_->Published();
  EXPECT_FALSE(after.busy);
  EXPECT_TRUE(after.meta_cwd.empty());
  EXPECT_EQ(after.totals, U(10, 1, 0));
}

// --- the first record of a file

TEST(ReadHeaderTest, ReadsTheFirstSessionMeta) {
  const base::TempDir temp("codex-header");
  const std::string dir = temp.path();
  auto write = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the path is returned. No line feed is added, which lets a case leave it out.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  };
  struct Case {
    const char* name;
    std::string path;
    std::optional<MetaHeader> want;
  };
  const std::string big(size_t{4} << 20, ' ');
  // A first line of exactly 4 MiB, its line feed the first byte past the part that is read.
  const std::string head =
      R"({"timestamp":")" + Stamp(0) + R"(","type":"session_meta","payload":{"id":"Y","cwd":"/w")";
  // The 2 leaves room for the closing braces, so the line is exactly 4194304 bytes long and its
  // line feed is the next byte. One byte less of padding would not test the limit.
  const std::string exact = head + std::string((size_t{4} << 20) - head.size() - 2, ' ') + "}}";
  // A missing payload time falls back to the line's time, ids come back in lower case, and an
  // object as source marks a subagent even when it is empty. Only the first line is considered: in
  // c.jsonl a valid session_meta in the second line does not help.
  const std::vector<Case> cases = {
      {"captured", std::string(EMBERLINE_TESTDATA) + "/rollout-queue.jsonl",
       MetaHeader{.id = "01a27d8d-cd51-7ec2-ba8c-efe077348e5e",
                  .cwd = "/home/dev/codex-probe/repo",
                  .start = At("2026-12-16T06:32:54.903Z"),
                  .subagent = false}},
      {"no payload time, upper-case id, object source, no newline",
       write(
           "a.jsonl",
           R"({"timestamp":"2026-12-16T10:00:00Z","type":"session_meta","payload":{"id":"ABC-1","cwd":"/w","source":{"subagent":{}}}})"),
       MetaHeader{.id = "abc-1", .cwd = "/w", .start = Sec(0), .subagent = true}},
      {"empty file", write("b.jsonl", ""), std::nullopt},
      {"first line of another type",
       write("c.jsonl", EventLine(0, "task_started") + "\n" + MetaLine(1, "x") + "\n"), std::nullopt},
      {"a value missing",
       write("g.jsonl", R"({"type":"session_meta","payload":{"id":"x","git":,"cwd":"/w"}})"
                        "\n"),
       std::nullopt},
      {"members in another order",
       write("h.jsonl",
             R"({"payload":{"cwd":"/w","source":{},"id":"X"},"type":"session_meta","timestamp":")" +
                 Stamp(0) + "\"}\n"),
       MetaHeader{.id = "x", .cwd = "/w", .start = Sec(0), .subagent = true}},
      {"broken payload",
       write("d.jsonl", R"({"type":"session_meta","payload":[1]})"
                        "\n"),
       std::nullopt},
      {"first line of exactly 4 MiB", write("f.jsonl", exact + "\n" + MetaLine(1, "z") + "\n"),
       MetaHeader{.id = "y", .cwd = "/w", .start = Sec(0), .subagent = false}},
      {"first line over 4 MiB",
       write("e.jsonl", R"({"type":"session_meta","payload":{"id":"x")" + big + "}}\n"), std::nullopt},
      {"missing file", dir + "/missing.jsonl", std::nullopt},
      {"a directory", dir, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadHeader(c.path), c.want);
  }
  // Nothing opens the FIFO for writing, so an ordinary blocking open for reading would wait
  // forever and hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir + "/fifo.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(ReadHeader(dir + "/fifo.jsonl"), std::nullopt) << "a FIFO neither blocks nor counts";
}

TEST(IsInjectedTest, KnowsTheAgentsContextMarkers) {
  for (const char* text : {"# AGENTS.md instructions for /work", "<environment_context>",
                           "  \n<user_instructions>", "<permissions instructions>", "<skills_instructions>",
                           "<collaboration_mode>x", "<turn_aborted>", "<developer_instructions>"}) {
    EXPECT_TRUE(IsInjected(text)) << text;
  }
  // A marker has to be complete and stand at the start, with only white space before it. Here one
  // comes after other words, one lacks the rest of the heading and one is cut off.
  for (const char* text : {"", "hello", "see <environment_context>", "# AGENTS.md", "<environment"}) {
    EXPECT_FALSE(IsInjected(text)) << text;
  }
}

}  // namespace
}  // namespace emberline::codex
