// The parser against a browser engine's own: every expected serialization below was computed by Node's
// `new URL(input).href` and `.origin` (and `new URL(input, base)` for references) when the table was written.

#include "url.h"

#include <gtest/gtest.h>

namespace emberline::desktop {
namespace {

struct Case {
  const char* input;
  const char* href;  // nullptr: the input does not parse
  const char* origin;
};

TEST(UrlTest, SerializesAsTheUrlStandard) {
  const Case cases[] = {
      {"http://127.0.0.1:4344", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http://LOCALHOST:4344", "http://localhost:4344/", "http://localhost:4344"},
      {"http://[0:0:0:0:0:0:0:1]:4344/", "http://[::1]:4344/", "http://[::1]:4344"},
      {"http://127.1:4344/x", "http://127.0.0.1:4344/x", "http://127.0.0.1:4344"},
      {"http://0x7f.0.0.1:80/", "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://4294967295/", "http://255.255.255.255/", "http://255.255.255.255"},
      {"http://4294967296/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://1.2.3.256/", nullptr, nullptr},
      {"http://example.com./", "http://example.com./", "http://example.com."},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[::1/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
      {"HTTP://User:Pa ss@Host.Example:0080/a/./b/../c?q=a b'#f g`",
       "http://User:Pa%20ss@host.example/a/c?q=a%20b%27#f%20g%60", "http://host.example"},
      {"http://a:65535/", "http://a:65535/", "http://a:65535"},
      {"http://a:65536/", nullptr, nullptr},
      {"http://a:1x/", nullptr, nullptr},
      {"http://a:/", "http://a/", "http://a"},
      {"http://", nullptr, nullptr},
      {"http://:80/", nullptr, nullptr},
      {"http://user@/x", nullptr, nullptr},
      {"http://a b/", nullptr, nullptr},
      {"http://a%20b/", nullptr, nullptr},
      {"http://a<b/", nullptr, nullptr},
      {"http://ex%41mple.com/", "http://example.com/", "http://example.com"},
      {"http://a%zz/", nullptr, nullptr},
      {"http://B\303\274cher.example/", "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example"},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example"},
      {"http:\\\\a\\b\\..\\c", "http://a/c", "http://a"},
      {"http:/a/b", "http://a/b", "http://a"},
      {"http:a/b", "http://a/b", "http://a"},
      {"  http://a/\t\nb  ", "http://a/b", "http://a"},
      {"http://a/%2e/b/%2E%2e/c", "http://a/c", "http://a"},
      {"http://a/b/..", "http://a/", "http://a"},
      {"http://a/b/.", "http://a/b/", "http://a"},
      {"http://a/?x#y#z", "http://a/?x#y#z", "http://a"},
      {"http://a/\342\200\250", "http://a/%E2%80%A8", "http://a"},
      {"https://a:443/", "https://a/", "https://a"},
      {"ws://a:80/", "ws://a/", "ws://a"},
      {"ftp://a:21/", "ftp://a/", "ftp://a"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "null"},
      {"about:blank", "about:blank", "null"},
      {"about:blank#x", "about:blank#x", "null"},
      {"about:blank?x", "about:blank?x", "null"},
      {"file:///etc/passwd", "file:///etc/passwd", "null"},
      {"file://localhost/x", "file:///x", "null"},
      {"file:c:\\x", "file:///c:/x", "null"},
      {"emberline://app/index.html", "emberline://app/index.html", "null"},
      {"emberline://APP/index.html", "emberline://APP/index.html", "null"},
      {"data:text/html,<b>", "data:text/html,<b>", "null"},
      {"javascript:alert(1)", "javascript:alert(1)", "null"},
      {"not a url", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"127.0.0.1:4344", nullptr, nullptr},
      {"//a/b", nullptr, nullptr},
      {"x:/.//y", "x:/.//y", "null"},
      {"non-spec://h:99/p", "non-spec://h:99/p", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::variant<Url, std::string> parsed = ParseUrl(c.input);
    if (!c.href) {
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
      continue;
    }
    const Url* url = std::get_if<Url>(&parsed);
    ASSERT_NE(url, nullptr) << std::get<std::string>(parsed);
    EXPECT_EQ(url->Href(), c.href);
    EXPECT_EQ(url->Origin(), c.origin);
  }
}

TEST(UrlTest, ResolvesReferencesAgainstABase) {
  const Case cases[] = {
      {"api/health", "http://127.0.0.1:4344/", "http://127.0.0.1:4344/api/health"},
      {"api/health", "http://127.0.0.1:4344/x/", "http://127.0.0.1:4344/x/api/health"},
      {"api/health", "http://127.0.0.1:4344/x", "http://127.0.0.1:4344/api/health"},
      {"/y?z", "http://a/b/c", "http://a/y?z"},
      {"../d", "http://a/b/c/e", "http://a/b/d"},
      {"?q", "http://a/b?x#f", "http://a/b?q"},
      {"#g", "http://a/b?x#f", "http://a/b?x#g"},
      {"//h/i", "https://a/b", "https://h/i"},
      {"j", "mailto:x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " against " + c.href);
    const Url base = std::get<Url>(ParseUrl(c.href));
    const std::variant<Url, std::string> parsed = ParseUrl(c.input, &base);
    if (!c.origin) {
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed));
      continue;
    }
    const Url* url = std::get_if<Url>(&parsed);
    ASSERT_NE(url, nullptr) << std::get<std::string>(parsed);
    EXPECT_EQ(url->Href(), c.origin);
  }
}

TEST(UrlTest, NamesTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:1x/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%zz/", "invalid domain character"},
  };
  for (const auto& [input, fault] : cases) {
    const std::variant<Url, std::string> parsed = ParseUrl(input);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << input;
    EXPECT_EQ(std::get<std::string>(parsed), fault) << input;
  }
}

}  // namespace
}  // namespace emberline::desktop
