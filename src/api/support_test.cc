/*
 * Exercises the helpers that decode JSON bodies, check numbers, read time parameters, map errors
 * to statuses and tidy messages, with no socket involved. A helper that refuses its input records
 * the reply on the exchange itself, so failing cases check both the return value and, through
 * ErrorOf, the recorded reply. FakeExchange keeps only its first reply, so every refused input
 * gets a fresh one.
 */
#include "api/support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/test_support.h"
#include "base/error.h"
#include "base/json.h"
#include "model/errors.h"

namespace emberline::api {
namespace {

using testing::FakeExchange;

std::string ErrorOf(const FakeExchange& ex) {
  EXPECT_TRUE(ex.reply);
  EXPECT_EQ(ex.reply->result(), http::status::bad_request);
  return base::ParseJson(ex.reply->body())["error"].get<std::string>();
}

struct Target {
  std::optional<double> hours;
  std::optional<bool> indefinite;
  std::optional<std::string> project;
};

bool DecodeInto(FakeExchange& ex, Target& t) {
  // Each entry points at a member of the caller's Target, so Decode writes straight into it and t
  // must outlive the call.
  const BodyField fields[] = {{"hours", &t.hours}, {"indefinite", &t.indefinite}, {"project", &t.project}};
  return Decode(ex, fields);
}

TEST(DecodeTest, ReadsKnownMembersAndNullKeepsAField) {
  FakeExchange ex(http::verb::post, "/x",
                  R"( {"hours": 2.5, "indefinite": null, "project": "/p"} )"
                  "\n");
  Target t;
  // Set beforehand so the test can tell "left alone" from "reset": the null in the body must not
  // turn this into nullopt.
  t.indefinite = true;
  ASSERT_TRUE(DecodeInto(ex, t));
  EXPECT_EQ(t.hours, 2.5);
  EXPECT_EQ(t.indefinite, true);
  EXPECT_EQ(t.project, "/p");
  EXPECT_FALSE(ex.reply);
}

TEST(DecodeTest, RefusesBadBodiesAndChangesNothing) {
  struct Case {
    const char* body;
    const char* error_start;
  };
  // Names match exactly, so "Hours" is unknown beside "hours", and the brace inside the string
  // "a}" must not end the object. Cases ending in "json: " leave the rest of the message open.
  for (const Case& c :
       {Case{"", "invalid JSON body: empty body"}, Case{"  \n", "invalid JSON body: empty body"},
        Case{R"({"hour": 2})", "invalid JSON body: json: unknown field \"hour\""},
        Case{R"({"hours": 2, "Hours": 3})", "invalid JSON body: json: unknown field \"Hours\""},
        Case{R"({"hours": "2"})", "invalid JSON body: json: cannot read string into field \"hours\""},
        Case{R"({"indefinite": 1})", "invalid JSON body: json: cannot read number into field"},
        Case{R"({"hours": 2} {"hours": 3})", "invalid JSON body: trailing data"},
        Case{R"({"hours": 2}x)", "invalid JSON body: trailing data"},
        Case{R"([1])", "invalid JSON body: json: cannot read array into an object"},
        Case{R"({"hours": 2)", "invalid JSON body: json: "},
        Case{R"({"a}": "x"})", "invalid JSON body: json: unknown field \"a}\""},
        Case{"nul", "invalid JSON body: json: "}}) {
    FakeExchange ex(http::verb::post, "/x", c.body);
    Target t;
    // A sentinel for all-or-nothing decoding: the body with "hours": 2 and "Hours": 3 holds a
    // valid first member, yet 9 must survive.
    t.hours = 9;
    EXPECT_FALSE(DecodeInto(ex, t)) << c.body;
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // message has this prefix.
    EXPECT_EQ(ErrorOf(ex).rfind(c.error_start, 0), 0u) << c.body << " gave " << ErrorOf(ex);
    EXPECT_EQ(t.hours, 9) << c.body;
  }
}

TEST(DecodeTest, ABodyOverTheLimitIsADecodingError) {
  // The flag alone simulates the overrun. The body is empty, so the size error must win over
  // "empty body".
  FakeExchange ex(Request{http::verb::post, "/x", 11}, /*too_large=*/true);
  Target t;
  EXPECT_FALSE(DecodeInto(ex, t));
  EXPECT_EQ(ErrorOf(ex), "invalid JSON body: http: request body too large");
}

TEST(PositiveTest, AcceptsOnlyFinitePositiveNumbers) {
  // NaN compares false with everything, so a plain "value <= 0" test would let it through;
  // infinity passes "value > 0".
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    FakeExchange ex(http::verb::post, "/x");
    EXPECT_FALSE(Positive(ex, "hours", bad));
    EXPECT_EQ(ErrorOf(ex), "hours must be a positive number");
  }
  FakeExchange ex(http::verb::post, "/x");
  EXPECT_TRUE(Positive(ex, "addHours", 0.01));
  EXPECT_FALSE(ex.reply);
}

TEST(TimeParamTest, ReadsRfc3339OrTheDefault) {
  base::Time fallback = base::Time::FromUnix(1000);
  // A parameter that is present but empty counts as absent.
  FakeExchange absent(http::verb::get, "/x?from=");
  EXPECT_EQ(TimeParam(absent, "from", fallback), fallback);
  // The offset's plus sign is escaped as %2B because a bare plus in a query is commonly read as a
  // space. 10:00:00.25 at +02:00 is 08:00:00.25 UTC.
  FakeExchange frac(http::verb::get, "/x?from=2026-05-01T10:00:00.25%2B02:00");
  EXPECT_EQ(TimeParam(frac, "from", fallback), base::ParseRfc3339("2026-05-01T08:00:00.25Z"));
  for (const char* bad : {"/x?from=2026-05-01", "/x?from=2026-05-01T10:00:00", "/x?from=yesterday"}) {
    FakeExchange ex(http::verb::get, bad);
    EXPECT_EQ(TimeParam(ex, "from", fallback), std::nullopt) << bad;
    EXPECT_EQ(ErrorOf(ex), "from must be an RFC 3339 time");
  }
}

TEST(StatusOfTest, MapsKindsThroughWrapping) {
  struct Case {
    base::Error error;
    http::status status;
  };
  // The kind decides, even beneath a wrapper, and never the text: the last message begins with
  // "invalid" but carries no kind, so it maps to 500.
  for (const Case& c :
       {Case{base::Error(model::ErrNotFound, "x"), http::status::not_found},
        Case{base::Error::wrap("scheduler", base::Error(model::ErrInvalid)), http::status::bad_request},
        Case{base::Error(model::ErrLocked), http::status::forbidden},
        Case{base::Error(model::ErrConflict), http::status::conflict},
        Case{base::Error(model::ErrUnreachable), http::status::conflict},
        Case{base::Error(model::ErrMoved), http::status::conflict},
        Case{base::Error(model::ErrUnavailable), http::status::conflict},
        Case{base::Error::wrap("x", base::Error(base::ErrCanceled)), http::status::service_unavailable},
        Case{base::Error(base::ErrDeadlineExceeded), http::status::service_unavailable},
        Case{base::Error("invalid but not the kind"), http::status::internal_server_error}}) {
    EXPECT_EQ(StatusOf(c.error), c.status) << c.error.what();
  }
  EXPECT_EQ(StatusOf(std::runtime_error("boom")), http::status::internal_server_error);
}

TEST(SentenceTest, CapitalisesAnAsciiFirstLetter) {
  EXPECT_EQ(Sentence(""), "Request failed.");
  EXPECT_EQ(Sentence("invalid: x"), "Invalid: x");
  EXPECT_EQ(Sentence("Already"), "Already");
  // In UTF-8 this letter starts with a byte outside ASCII, so it must pass through unchanged.
  EXPECT_EQ(Sentence("échec"), "échec");
  EXPECT_EQ(Sentence("3 pings"), "3 pings");
}

}  // namespace
}  // namespace emberline::api
