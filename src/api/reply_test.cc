#include "api/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.h"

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

TEST(ReplyTest, ATaggedReplyIsWrittenFromItsOneCopyOr304ForAMatchingRequest) {
  auto reply = Tag(JsonResponse(http::status::ok, R"({"a":1})"));
  ASSERT_EQ(reply->etag.size(), 34u);
  EXPECT_EQ(reply->head[http::field::etag], reply->etag);
  EXPECT_EQ(reply->body, "{\"a\":1}\n");
  EXPECT_EQ(reply->head.body(), "");
  EXPECT_EQ(Tag(JsonResponse(http::status::ok, R"({"a":1})"))->etag, reply->etag);
  EXPECT_NE(Tag(JsonResponse(http::status::ok, R"({"a":2})"))->etag, reply->etag);

  // Every reader is written from the reply's own bytes, which the write keeps alive.
  for (int reader = 0; reader < 2; ++reader) {
    testing::FakeExchange ex(http::verb::get, "/api/settings");
    ASSERT_TRUE(ReplyTagged(ex, reply));
    EXPECT_EQ(ex.reply->result(), http::status::ok);
    EXPECT_EQ(ex.reply->body(), reply->body);
    EXPECT_EQ((*ex.reply)[http::field::content_type], "application/json; charset=utf-8");
    ASSERT_TRUE(ex.view);
    EXPECT_EQ(ex.view->data(), reply->body.data());
    EXPECT_EQ(ex.kept.get(), reply.get());
  }

  // Two field lines make one list.
  Request req{http::verb::get, "/api/settings", 11};
  req.insert(http::field::if_none_match, "\"other\"");
  {
    testing::FakeExchange ex(req);
    ASSERT_TRUE(ReplyTagged(ex, reply));
    EXPECT_EQ(ex.reply->result(), http::status::ok);
  }
  req.insert(http::field::if_none_match, reply->etag);
  testing::FakeExchange ex(req);
  ASSERT_TRUE(ReplyTagged(ex, reply));
  const Response& res = *ex.reply;
  EXPECT_EQ(res.result(), http::status::not_modified);
  EXPECT_EQ(res.body(), "");
  EXPECT_FALSE(ex.kept);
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
  EXPECT_EQ(cache.Keep(5, new_reply), new_reply);
  EXPECT_EQ(cache.Find(5), new_reply);
  EXPECT_EQ(cache.Find(4), new_reply);  // made after every change up to 4 as well
  EXPECT_EQ(cache.Find(6), nullptr);
  // A slower maker that read the count before the change of 5 serves its own bytes, but keeps nothing.
  EXPECT_EQ(cache.Keep(4, old_reply), old_reply);
  EXPECT_EQ(cache.Find(5), new_reply);
  cache.Keep(6, old_reply);
  EXPECT_EQ(cache.Find(6), old_reply);

  // The same bytes made again at a later count: served from the copy kept, now under the later count.
  auto again = Tag(JsonResponse(http::status::ok, "1"));
  EXPECT_EQ(cache.Keep(9, again), old_reply);
  EXPECT_EQ(cache.Find(9), old_reply);
}

TEST(ReplyTest, ReadersOfAStaleReplyWaitForOneMakerAndAFailedMakerLeavesNoOneWaiting) {
  ReplyCache cache;
  std::atomic<int> made{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  const ReplyCache::Make slow = [&] {
    if (++made == 1) entered.set_value();
    released.wait();
    return Tag(JsonResponse(http::status::ok, "1"));
  };
  std::vector<std::shared_ptr<const TaggedReply>> got(8);
  std::vector<std::thread> readers;
  readers.emplace_back([&] { got[0] = cache.FindOrMake(3, slow); });
  entered.get_future().wait();
  std::atomic<int> started{0};
  for (size_t i = 1; i < got.size(); ++i) {
    readers.emplace_back([&, i] {
      ++started;
      got[i] = cache.FindOrMake(i % 2 == 0 ? 3 : 2, slow);  // a count the maker covers
    });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return started == 7; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into their wait
  release.set_value();
  for (auto& t : readers) t.join();
  EXPECT_EQ(made, 1);
  for (const auto& reply : got) EXPECT_EQ(reply, got[0]);

  // A later count makes anew; a maker that fails or throws keeps nothing and holds no one up.
  EXPECT_EQ(cache.FindOrMake(4, [] { return nullptr; }), nullptr);
  EXPECT_THROW((void)cache.FindOrMake(
                   4, []() -> std::shared_ptr<const TaggedReply> { throw std::runtime_error("x"); }),
               std::runtime_error);
  auto fresh = cache.FindOrMake(4, [] { return Tag(JsonResponse(http::status::ok, "2")); });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "2\n");
  EXPECT_EQ(cache.Find(4), fresh);
}

}  // namespace
}  // namespace emberline::api
