#include "navigation.h"

#include <gtest/gtest.h>

namespace emberline::desktop {
namespace {

TEST(NavigationTest, KeepsOnlyTheOwnPageAndTheServerOrigin) {
  const std::optional<std::string> none;
  const std::optional<std::string> server = "http://127.0.0.1:4344";
  struct Case {
    const char* address;
    const std::optional<std::string>& origin;
    bool allowed;
    bool to_browser;
  };
  const Case cases[] = {
      {"emberline://app/index.html", none, true, false},
      {"about:blank", none, true, false},
      {"about:blank#x", server, false, false},
      {"about:blank?x", server, false, false},
      {"http://127.0.0.1:4344/", none, false, true},
      {"http://127.0.0.1:4344/", server, true, true},
      {"http://127.0.0.1:4344/api/x?y=1#z", server, true, true},
      {"http://127.0.0.1:4344/a%zz|b", server, true, true},
      {"http://127.0.0.1:4345/", server, false, true},
      // Read as the web engine reads them, not as RFC 3986 does.
      {"http://example.com\\@127.0.0.1:4344/", server, false, true},
      {"http://127.0.0.1:4344\\@example.com/", server, true, true},
      {"http://127.0.0.1:4344;/", server, false, true},
      {"http://localhost:4344/", server, false, true},
      {"https://127.0.0.1:4344/", server, false, true},
      {"https://example.org/docs", server, false, true},
      {"http://app/index.html", server, false, true},
      {"mailto:someone@example.org", server, false, false},
      {"file:///etc/passwd", server, false, false},
      {"", server, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowNavigation(c.address, c.origin), c.allowed) << c.address;
    EXPECT_EQ(OpensInBrowser(c.address), c.to_browser) << c.address;
  }
}

TEST(NavigationTest, OriginIsSetOnce) {
  OnceText origin;
  EXPECT_EQ(origin.Get(), std::nullopt);
  origin.Set("http://127.0.0.1:4344");
  origin.Set("http://127.0.0.1:9999");
  EXPECT_EQ(origin.Get(), "http://127.0.0.1:4344");
}

}  // namespace
}  // namespace emberline::desktop
