#include "api/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace emberline::api {
namespace {

TEST(ReplyTest, NoneMatchComparesListsWeaklyAndIgnoresMalformedValues) {
  const std::string tag = "\"0a1b\"";
  struct Case {
    std::string value;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"\"0a1b\"", true},
      {"W/\"0a1b\"", true},  // weak comparison: the weak flag does not count
      {"\"zz\", \"0a1b\"", true},
      {" \"zz\" ,\tW/\"0a1b\" ", true},
      {", ,\"0a1b\",", true},  // empty list elements
      {"*", true},
      {" * ", true},
      {"\"zz\"", false},
      {"\"0A1B\"", false},  // tags compare byte for byte
      {"\"0a1b", false},
      {"0a1b", false},
      {"w/\"0a1b\"", false},
      {"\"zz\" \"0a1b\"", false},  // a list needs its commas
      {"\"0a1b\", junk", false},   // a malformed value holds nothing, not even its good tags
      {"*, \"0a1b\"", false},      // "*" stands alone
      {"\"0a 1b\"", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NoneMatch(c.value, tag), c.hit) << c.value;
  EXPECT_TRUE(NoneMatch("\"0a1b\"", "W/\"0a1b\""));
}

TEST(ReplyTest, RevalidateAnswersAMatchingRequestWithTheTagAndNoBody) {
  auto reply = Tag(JsonResponse(http::status::ok, R"({"a":1})"));
  ASSERT_EQ(reply->etag.size(), 34u);
  EXPECT_EQ(reply->response[http::field::etag], reply->etag);
  EXPECT_EQ(Tag(JsonResponse(http::status::ok, R"({"a":1})"))->etag, reply->etag);
  EXPECT_NE(Tag(JsonResponse(http::status::ok, R"({"a":2})"))->etag, reply->etag);

  Request req{http::verb::get, "/api/settings", 11};
  Response plain = Revalidate(req, *reply);
  EXPECT_EQ(plain.result(), http::status::ok);
  EXPECT_EQ(plain.body(), "{\"a\":1}\n");

  // Two field lines make one list.
  req.insert(http::field::if_none_match, "\"other\"");
  EXPECT_EQ(Revalidate(req, *reply).result(), http::status::ok);
  req.insert(http::field::if_none_match, reply->etag);
  Response res = Revalidate(req, *reply);
  EXPECT_EQ(res.result(), http::status::not_modified);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(res[http::field::etag], reply->etag);
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.count(http::field::content_type), 0u);
}

TEST(ReplyTest, TheCacheServesALaterCountButNeverPutsBackAnEarlierOne) {
  ReplyCache cache;
  EXPECT_EQ(cache.Find(0), nullptr);
  auto old_reply = Tag(JsonResponse(http::status::ok, "1"));
  auto new_reply = Tag(JsonResponse(http::status::ok, "2"));
  cache.Keep(5, new_reply);
  EXPECT_EQ(cache.Find(5), new_reply);
  EXPECT_EQ(cache.Find(4), new_reply);  // made after every change up to 4 as well
  EXPECT_EQ(cache.Find(6), nullptr);
  cache.Keep(4, old_reply);  // a slower maker that read the count before the change of 5
  EXPECT_EQ(cache.Find(5), new_reply);
  cache.Keep(6, old_reply);
  EXPECT_EQ(cache.Find(6), old_reply);
}

}  // namespace
}  // namespace emberline::api
