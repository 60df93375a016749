// The addresses' parts as the window's rules compare them; the expected forms are what a browser engine
// gives (`new URL(input).href` and `.origin`).

#include "uri.h"

#include <gtest/gtest.h>

namespace emberline::desktop {
namespace {

TEST(UriTest, NormalizesThePartsTheRulesCompare) {
  struct Case {
    const char* input;
    const char* href;
    const char* origin;
  };
  const Case cases[] = {
      // An empty path is "/"; scheme and domain are lower case; the scheme's default port is dropped.
      {"http://127.0.0.1:4344", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"HTTP://LOCALHOST:4344", "http://localhost:4344/", "http://localhost:4344"},
      {"http://localhost:80/", "http://localhost/", "http://localhost"},
      {"http://a:0080/x", "http://a/x", "http://a"},
      {"http://a:/", "http://a/", "http://a"},
      {"https://a:443/", "https://a/", "https://a"},
      {"https://a:80/", "https://a:80/", "https://a:80"},
      {"ws://a:80/", "ws://a/", "ws://a"},
      {"wss://a:443/", "wss://a/", "wss://a"},
      {"ftp://a:21/", "ftp://a/", "ftp://a"},
      // IPv4 in short, hex and octal forms; IPv6 compressed.
      {"http://127.1:4344/x", "http://127.0.0.1:4344/x", "http://127.0.0.1:4344"},
      {"http://0x7f.0.0.1:80/", "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://127.0.0.1./", "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:4344/", "http://[::1]:4344/", "http://[::1]:4344"},
      {"http://[::1]:4344/x?y=1#z", "http://[::1]:4344/x?y=1#z", "http://[::1]:4344"},
      // An international domain in its ASCII form; a name that only looks numeric is a name.
      {"http://B\303\274cher.example/", "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example"},
      {"http://1.2.3.x/", "http://1.2.3.x/", "http://1.2.3.x"},
      {"http://127.0.0.1:4344/%zz", "http://127.0.0.1:4344/%zz", "http://127.0.0.1:4344"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "http://[::ffff:7f00:1]"},
      {"http://[::1.2.3.4]:4344/", "http://[::102:304]:4344/", "http://[::102:304]:4344"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
      {"http://fa\303\237.de/", "http://xn--fa-hia.de/", "http://xn--fa-hia.de"},
      {"http://B%C3%BCcher.example/", "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example"},
      // Where the URL Standard and RFC 3986 part ways: the authority ends at a backslash...
      {"http://example.com\\@127.0.0.1:4344/", "http://example.com/@127.0.0.1:4344/", "http://example.com"},
      {"http://127.0.0.1:4344\\@example.com/", "http://127.0.0.1:4344/@example.com/",
       "http://127.0.0.1:4344"},
      {"https://[::1]:4344\\@example.com/", "https://[::1]:4344/@example.com/", "https://[::1]:4344"},
      {"http://127.0.0.1:4344#\\@example.com/", "http://127.0.0.1:4344/#\\@example.com/",
       "http://127.0.0.1:4344"},
      {"http://127.0.0.1:4344?@example.com/", "http://127.0.0.1:4344/?@example.com/",
       "http://127.0.0.1:4344"},
      // ...the user information runs to the last "@" and keeps ";", both escaped...
      {"http://127.0.0.1:4344;@example.com/", "http://127.0.0.1:4344%3B@example.com/", "http://example.com"},
      {"http://a@b@127.0.0.1:4344/", "http://a%40b@127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http://u:p:q@127.0.0.1:4344/", "http://u:p%3Aq@127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http://example.com\f@127.0.0.1:4344/", "http://example.com%0C@127.0.0.1:4344/",
       "http://127.0.0.1:4344"},
      {"http://127.0.0.1%2F@example.com/", "http://127.0.0.1%2F@example.com/", "http://example.com"},
      {"http://:@127.0.0.1:4344/", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http://a;b/", "http://a;b/", "http://a;b"},
      // ...slashes of either kind lead to the authority, "%XX" in a domain is decoded, the ends are
      // trimmed and tabs and line breaks dropped.
      {"http:\\\\127.0.0.1:4344\\", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http:/127.0.0.1:4344/", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http:127.0.0.1:4344", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"HTTP:127.0.0.1:4344", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http:///127.0.0.1:4344/", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http:\\/127.0.0.1:4344/", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http://%31%32%37.0.0.1:4344", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"\001http://127.0.0.1:4344/", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {" \thttp://127.0.0.1:4344/ \n", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"ht\ttp://127.0.0.1:4\n344/", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      {"http://127.0.0.1:04344/", "http://127.0.0.1:4344/", "http://127.0.0.1:4344"},
      // Path, query and fragment escaped as a browser escapes each.
      {"http://127.0.0.1:4344/a b\\c\001?d\\e f'#g h`",
       "http://127.0.0.1:4344/a%20b/c%01?d\\e%20f%27#g%20h%60", "http://127.0.0.1:4344"},
      // Schemes without an origin of their own.
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "null"},
      {"about:blank", "about:blank", "null"},
      {"about:blank#x", "about:blank#x", "null"},
      {"file:///etc/passwd", "file:///etc/passwd", "null"},
      {"emberline://app/index.html", "emberline://app/index.html", "null"},
      {"javascript:alert(1)", "javascript:alert(1)", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::variant<Address, std::string> parsed = ParseAddress(c.input);
    const Address* address = std::get_if<Address>(&parsed);
    ASSERT_NE(address, nullptr) << std::get<std::string>(parsed);
    EXPECT_EQ(address->href, c.href);
    EXPECT_EQ(address->Origin(), c.origin);
  }
}

TEST(UriTest, NamesTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"127.0.0.1:4344", "relative URL without a base"},
      {"//127.0.0.1:4344/", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:1x/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[fe80::1%25eth0]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%20b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://a%zz/", "invalid domain character"},
      {"http://\377/", "invalid international domain name"},
      // Browsers refuse these too; GUri's relaxed reading takes the first for port 4344 on 127.0.0.1, and
      // GLib's conversion of international names the fourth for localhost.
      {"http://127.0.0.1:4344;/", "invalid port number"},
      {"http://127.0.0.1:4344\v/", "invalid port number"},
      {"http://127.0.0.1:4344:5/", "invalid port number"},
      {"http://local\342\200\215host:4344/", "invalid international domain name"},
      {"http://127.0.0.1%3A4344/", "invalid domain character"},
      {"http://[1.2.3.4]/", "invalid IPv6 address"},
      {"http://[::1]x:4344/", "invalid IPv6 address"},
      {"http://a%00b/", "invalid domain character"},
      // Browsers take these; refused, since GLib and they might not read them alike.
      {"http://\357\275\214\357\275\217\357\275\203\357\275\201\357\275\214\357\275\210"
       "\357\275\217\357\275\223\357\275\224:4344/",
       "invalid international domain name"},
      {"http://127.0.0.0x/", "invalid IPv4 address"},
  };
  for (const auto& [input, fault] : cases) {
    const std::variant<Address, std::string> parsed = ParseAddress(input);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed))
        << input << " gave " << std::get<Address>(parsed).href;
    EXPECT_EQ(std::get<std::string>(parsed), fault) << input;
  }
}

TEST(UriTest, ResolvesTheHealthRouteAgainstTheServer) {
  EXPECT_EQ(ResolveReference("http://127.0.0.1:4344/", "api/health"), "http://127.0.0.1:4344/api/health");
  EXPECT_EQ(ResolveReference("http://127.0.0.1:4344/x/", "api/health"), "http://127.0.0.1:4344/x/api/health");
  EXPECT_EQ(ResolveReference("http://127.0.0.1:4344/x", "api/health"), "http://127.0.0.1:4344/api/health");
  EXPECT_EQ(ResolveReference("http://[::1]:4344/", "api/health"), "http://[::1]:4344/api/health");
  EXPECT_EQ(ResolveReference("not a url", "api/health"), "");
}

}  // namespace
}  // namespace emberline::desktop
