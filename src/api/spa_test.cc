/*
 * Tests the web UI end to end on small trees: the page with its token and security headers, cache
 * rules for files, the add-on directory, and the serving of ranges, conditions and compressed
 * copies. Most tests build a UI from an in-memory tree and call ServeHTTP or ServeAddon directly;
 * one goes through a real server and socket to see what is written for HEAD. AddonTest uses a
 * temporary directory, because it needs real modification times, directories and FIFOs.
 * EncodedTest uses a static tree whose script has two coded copies. The remaining tests call
 * helpers such as IsHashed, CleanName and ChooseEncoding on tables of cases.
 */
#include "api/spa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "api/test_support.h"
#include "base/error.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace emberline::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kHost = "127.0.0.1:4344";
// The ws: and wss: sources repeat kHost, because the policy is built from the request's Host;
// change the two together. The frame-ancestors part is the one expected when UI::New gets an empty
// frame list.
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self' ws://127.0.0.1:4344 wss://127.0.0.1:4344; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'self'";

// The title stands directly before the closing head tag, so the first test can check the exact
// spot where the token's meta tag is put in.
const char* const kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>emberline</title></head>"
    "<body><div id=\"app\"></div></body></html>";

// The names cover the cases the tests tell apart: a file under assets/ with a short suffix, a
// hashed name at the top level, and plain names with no hash. The tree carries no modification
// times.
std::shared_ptr<const FileTree> Build() {
  return MemoryTree({
      {"index.html", kPage},
      {"boot.css", "body{}"},
      {"favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {".gitkeep", ""},
      {"assets/index-x.js", "console.log(1)"},
      {"assets/index-Ab_cd-ef.css", "a{}"},
      {"index-1a2b3c4d.css", "b{}"},
  });
}

// The 11 is HTTP/1.1 in the library's notation. The default host is the one that kCsp is written
// for.
Request Req(http::verb method, std::string_view target = "/", std::string_view host = kHost) {
  Request req(method, target, 11);
  req.set(http::field::host, host);
  return req;
}

// An absent header reads as an empty string here, so tests that need a header to be missing use
// find or count instead.
std::string Header(const Response& res, std::string_view name) { return std::string(res[name]); }

TEST(UITest, PageCarriesTokenAndSecurityHeaders) {
  auto ui = UI::New(Build(), nullptr, "tok", "");
  // The last three are not files in the tree and have no extension, so they get the page itself
  // and not a 404; this lets the page handle its own paths.
  for (std::string_view path : {"/", "/index.html", "/ledger", "/projects/abc", "/assets"}) {
    SCOPED_TRACE(path);
    Response res = ui->ServeHTTP(Req(http::verb::get, path), path);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(Header(res, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(Header(res, "Cache-Control"), "no-store");
    EXPECT_EQ(Header(res, "Content-Security-Policy"), kCsp);
    EXPECT_EQ(Header(res, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(res, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(Header(res, "X-Frame-Options"), "SAMEORIGIN");
    EXPECT_THAT(res.body(),
                HasSubstr("<title>emberline</title><meta name=\"eb-token\" content=\"tok\"></head>"));
    EXPECT_EQ(Header(res, "Content-Length"), std::to_string(res.body().size()));
  }
  // HEAD must announce the length that GET would send, which is the size of the prepared page.
  Response head = ui->ServeHTTP(Req(http::verb::head), "/");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(ui->index().size()));
  EXPECT_EQ(Header(head, "Content-Security-Policy"), kCsp);
}

TEST(UITest, HeadOverTheServerSendsHeadersWithoutBody) {
  auto ui = UI::New(Build(), nullptr, "tok", "");
  ServerOptions so;
  // Reports the test's own user as the owner of every connection, whatever the endpoints are.
  so.peer_owner = [](const tcp::endpoint&, const tcp::endpoint&) { return std::optional<uid_t>(geteuid()); };
  Server server(std::move(so));
  // The answers' bytes are written from where they lie in the UI.
  server.SetHandler(std::make_shared<FuncHandler>([ui](Exchange& ex) {
    UIAnswer a = ui->Answer(ex.request(), ex.path());
    // A fatal assertion only leaves this lambda, not the test; the round trips below then show
    // that no proper answer came.
    ASSERT_TRUE(a.body);
    ex.ReplyView(std::move(a.response), *a.body, std::move(a.keep));
  }));
  server.Serve(testing::ListenLoopback());
  testing::RawClient c(server.port());
  std::string head = testing::Get("/", server.port());
  // Swaps the three letters of "GET" for "HEAD", so that the rest of the request is the same as
  // for a GET.
  head.replace(0, 3, "HEAD");
  auto res = c.RoundTrip(head, true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  EXPECT_EQ(Header(*res, "Content-Length"), std::to_string(ui->index().size()));
  EXPECT_EQ(Header(*res, "Cache-Control"), "no-store");
  EXPECT_TRUE(res->body().empty());
  // The connection carries on: nothing of the body was sent.
  auto get = c.RoundTrip(testing::Get("/boot.css", server.port()));
  // Uses the same connection on purpose: body bytes wrongly sent after the HEAD answer would be
  // read as the start of this one and spoil it.
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body(), "body{}");
  auto part = c.RoundTrip(testing::Get("/boot.css", server.port(), "Range: bytes=1-2\r\n"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->result(), http::status::partial_content);
  // Positions 1 and 2 of "body{}", both included. The part is sent as a view, so this also checks
  // that the announced length fits the part and not the file.
  EXPECT_EQ(part->body(), "od");
}

TEST(UITest, HostIsCopiedAsSentIntoConnectSources) {
  auto ui = UI::New(Build(), nullptr, "tok", "");
  // Upper case shows that the host is not folded: the browser has to find the spelling that was
  // sent.
  Response res = ui->ServeHTTP(Req(http::verb::get, "/", "LOCALHOST:4344"), "/");
  EXPECT_THAT(Header(res, "Content-Security-Policy"),
              HasSubstr("connect-src 'self' ws://LOCALHOST:4344 wss://LOCALHOST:4344;"));
}

TEST(UITest, TokenIsEscapedForHtml) {
  auto ui = UI::New(Build(), nullptr, "a\"b<c>&d'e", "");
  // Covers the five characters that matter in markup and attributes. Both quotes are expected as
  // numeric references, not as named ones.
  EXPECT_THAT(ui->index(), HasSubstr("<meta name=\"eb-token\" content=\"a&#34;b&lt;c&gt;&amp;d&#39;e\">"));
}

TEST(UITest, HeadFragmentGoesBeforeFirstClosingHeadOfAnyCase) {
  struct Case {
    std::string_view page, want;
  };
  // Only the first closing tag counts, so the second one in the first case stays untouched. A page
  // without one gets the fragment at its very start, and an empty page becomes the fragment alone.
  const Case cases[] = {
      {"<html><HEAD></HEAD><body></head></body>", "<html><HEAD>[x]</HEAD><body></head></body>"},
      {"<p>no head</p>", "[x]<p>no head</p>"},
      {"", "[x]"},
      {"<head></hEaD>", "<head>[x]</hEaD>"},
  };
  for (const Case& c : cases) EXPECT_EQ(InjectHead(c.page, "[x]"), c.want) << c.page;
}

TEST(UITest, FallbackPageWithoutIndex) {
  // A null tree and a tree that lacks index.html must lead to the same built-in page, with the
  // token and policy still added.
  for (auto tree : {std::shared_ptr<const FileTree>(), MemoryTree({{"boot.css", "x"}})}) {
    auto ui = UI::New(tree, nullptr, "tok", "");
    Response res = ui->ServeHTTP(Req(http::verb::get), "/");
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_THAT(res.body(), HasSubstr("This build has no web UI."));
    EXPECT_THAT(res.body(), HasSubstr("<a href=\"./api/health\">api/</a>"));
    EXPECT_THAT(res.body(), HasSubstr("<meta name=\"eb-token\" content=\"tok\"></head>"));
    EXPECT_EQ(Header(res, "Content-Security-Policy"), kCsp);
  }
  // Pins the length of the built-in text, so any edit to it has to change this number as well.
  EXPECT_EQ(kFallbackPage.size(), 430u);
}

TEST(UITest, FrameAncestorsNormalisedAndChecked) {
  // Runs of blanks and tabs become single spaces and the ends are trimmed.
  auto ui = UI::New(Build(), nullptr, "tok", "  'self' \t https://example.test  ");
  EXPECT_EQ(ui->frames(), "'self' https://example.test");
  Response res = ui->ServeHTTP(Req(http::verb::get), "/");
  EXPECT_THAT(Header(res, "Content-Security-Policy"),
              HasSubstr("; frame-ancestors 'self' https://example.test"));
  // With a frame list of one's own, X-Frame-Options has to go, since it cannot express such a
  // list; the 'none' case below must drop it too. Only the empty list keeps SAMEORIGIN.
  EXPECT_EQ(res.find("X-Frame-Options"), res.end());
  EXPECT_EQ(UI::New(Build(), nullptr, "tok", "'none'")
                ->ServeHTTP(Req(http::verb::get), "/")
                .count("X-Frame-Options"),
            0u);

  // A semicolon would end the directive and start another, so the list is refused when the UI is
  // made. The message quotes only the bad entry, "a;b", and not the valid 'self' before it.
  try {
    (void)UI::New(Build(), nullptr, "tok", "'self' a;b");
    FAIL() << "an invalid source list was accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "api: frame-ancestors: \"a;b\" is not a source expression");
  }
}

TEST(UITest, FilesHaveCacheRules) {
  auto ui = UI::New(Build(), nullptr, "tok", "");
  struct Case {
    std::string_view path, cache, type;
  };
  // Files under assets/ may be cached for good even with a suffix as short as "x". Elsewhere a
  // hashed name is needed, so index-1a2b3c4d.css qualifies and boot.css does not. The last two
  // paths must resolve to boot.css, including the one that climbs above the root.
  const Case cases[] = {
      {"/assets/index-x.js", "public, max-age=31536000, immutable", "text/javascript; charset=utf-8"},
      {"/assets/index-Ab_cd-ef.css", "public, max-age=31536000, immutable", "text/css; charset=utf-8"},
      {"/index-1a2b3c4d.css", "public, max-age=31536000, immutable", "text/css; charset=utf-8"},
      {"/boot.css", "no-cache", "text/css; charset=utf-8"},
      {"/favicon.svg", "no-cache", "image/svg+xml"},
      {"/x/../boot.css", "no-cache", "text/css; charset=utf-8"},
      {"/../boot.css", "no-cache", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response res = ui->ServeHTTP(Req(http::verb::get, c.path), c.path);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(Header(res, "Cache-Control"), c.cache);
    EXPECT_EQ(Header(res, "Content-Type"), c.type);
    EXPECT_EQ(Header(res, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.find("Content-Security-Policy"), res.end());
    EXPECT_EQ(res.find("Last-Modified"), res.end());  // the embedded tree has no times
  }
}

TEST(UITest, MissesAndMethods) {
  auto ui = UI::New(Build(), nullptr, "tok", "");
  // A path with a file extension that finds nothing is a 404 and does not fall back to the page,
  // as "/ledger" does; a script tag would otherwise receive HTML. The last path is not valid
  // UTF-8, and "/addon/x.css" is asked of a UI that has no add-on tree.
  for (std::string_view path :
       {"/missing.js", "/assets/none.css", "/favicon.ico", "/addon/x.css", "/a/\xff.js"}) {
    Response res = ui->ServeHTTP(Req(http::verb::get, path), path);
    EXPECT_EQ(res.result(), http::status::not_found) << path;
    EXPECT_EQ(res.body(), "404 page not found\n");
    EXPECT_EQ(Header(res, "Content-Type"), "text/plain; charset=utf-8");
  }
  // Refused methods get a JSON body, unlike the plain text of a 404, even though "/" exists.
  for (http::verb method : {http::verb::post, http::verb::options, http::verb::delete_}) {
    Response res = ui->ServeHTTP(Req(method), "/");
    EXPECT_EQ(res.result(), http::status::method_not_allowed);
    EXPECT_EQ(Header(res, "Allow"), "GET, HEAD");
    EXPECT_EQ(res.body(), "{\"error\":\"method not allowed\"}\n");
    EXPECT_EQ(Header(res, "Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(UITest, IsHashed) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // Seven characters are too few, and eight letters of one case look like a word, so they fail;
  // digits or mixed case pass. An underscore may be part of the hash and a plus may not. In the
  // last case the second dash leaves only "cd12ef", six characters. A name without an extension
  // fails, while a trailing slash is ignored.
  const Case cases[] = {
      {"favicon.svg", false},
      {"boot.css", false},
      {"index-1a2b3c4d.css", true},
      {"index-1a2b3c4.css", false},
      {"index-abcdefgh.js", false},
      {"index-ABCDEFGH.js", false},
      {"index-abcdEFGH.js", true},
      {"x.AbCdEfGh.js", true},
      {"index-ab_cd_12.js", true},
      {"index-ab+cd+12.js", false},
      {"noext-1a2b3c4d", false},
      {"dir/server-Zz0Zz0Zz.js/", true},
      {"assets/index-Ab-cd12ef.css", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHashed(c.name), c.want) << c.name;
}

TEST(UITest, NamesCleanedAndChecked) {
  // CleanName repairs a path: the ".." removes "c", and empty and "." segments vanish, which
  // leaves a/b/d. Steps above the root are dropped, not reported as errors.
  EXPECT_EQ(CleanName("/a//b/./c/../d/"), "a/b/d");
  EXPECT_EQ(CleanName("/../../x"), "x");
  EXPECT_EQ(CleanName("/"), "");
  EXPECT_TRUE(ValidTreeName("a/b.css"));
  EXPECT_TRUE(ValidTreeName("."));
  // ValidTreeName refuses what CleanName would repair. "\xc3" is the first byte of a two-byte
  // UTF-8 character with nothing after it.
  for (std::string_view bad : {"", "a//b", "./a", "a/..", "/a", "a/", "\xc3"})
    EXPECT_FALSE(ValidTreeName(bad)) << bad;
}

// Gives each test its own directory of add-on files and a UI over it, so tests may add files
// without disturbing one another.
class AddonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::WriteFileAtomic(dir_.Join("addon.js"), "export {}", 0644);
    base::MakePrivateDir(dir_.Join("addon.css"));  // a directory: not linked
    base::WriteFileAtomic(dir_.Join("index-1a2b3c4d.css"), "a{}", 0644);
    base::WriteFileAtomic(dir_.Join("page.html"), "<p>hi</p>", 0644);
    base::WriteFileAtomic(dir_.Join("noext"), "<html><body>sneaky</body></html>", 0644);
    base::WriteFileAtomic(dir_.Join("data.txt"), "0123456789", 0644);
    // A whole second, so that HTTP dates (which carry no fraction) compare equal to it.
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes(dir_.Join("data.txt").c_str(), times), 0);
    // Made last, when the directory is already filled and the time is set, because the page links
    // the add-on files found there.
    ui_ = UI::New(Build(), DirTree(dir_.path()), "tok", "");
  }

  // Calls ServeAddon directly, with the path relative to the add-on directory. Since set replaces
  // a field of the same name, this helper cannot send one header on two lines.
  Response Get(std::string_view path,
               std::initializer_list<std::pair<http::field, std::string_view>> headers = {}) {
    Request req = Req(http::verb::get, path);
    for (const auto& [f, v] : headers) req.set(f, v);
    return ui_->ServeAddon(req, path);
  }

  // Declared before ui_ and so destroyed after it: the directory is still there as long as the
  // fixture holds the UI.
  base::TempDir dir_{"spa-addon"};
  std::shared_ptr<const UI> ui_;
};

TEST_F(AddonTest, LinksOnlyRegularAddonFiles) {
  EXPECT_THAT(ui_->index(), HasSubstr("<script type=\"module\" src=\"./addon/addon.js\"></script></head>"));
  EXPECT_THAT(ui_->index(), Not(HasSubstr("addon.css")));
}

TEST_F(AddonTest, ServesFilesWithoutCacheAndMisses404) {
  Response js = Get("addon.js");
  EXPECT_EQ(js.result(), http::status::ok);
  EXPECT_EQ(js.body(), "export {}");
  EXPECT_EQ(Header(js, "Cache-Control"), "no-cache");
  // The same name is immutable in the main tree. Add-on files can be edited in place, so a hash in
  // the name earns nothing here.
  EXPECT_EQ(Header(Get("index-1a2b3c4d.css"), "Cache-Control"), "no-cache");
  EXPECT_FALSE(Header(js, "Last-Modified").empty());
  // The empty name and "." stand for the directory itself, addon.css is a directory, and the last
  // one asks for something below a regular file.
  for (std::string_view miss : {"", ".", "missing.js", "addon.css", "../addon.js/x"}) {
    Response res = Get(miss);
    EXPECT_EQ(res.result(), http::status::not_found) << miss;
    EXPECT_EQ(res.body(), "404 page not found\n");
  }
  Response post = ui_->ServeAddon(Req(http::verb::post), "addon.js");
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
  EXPECT_EQ(Header(post, "Allow"), "GET, HEAD");
}

TEST_F(AddonTest, HtmlAnswersCarryPageHeadersWhateverTheName) {
  // "noext" has no extension, so its type comes from its bytes. The page headers must follow the
  // resulting type, or a file could show HTML without the policy just by its name.
  for (std::string_view name : {"page.html", "noext"}) {
    Response res = Get(name);
    EXPECT_EQ(res.result(), http::status::ok) << name;
    EXPECT_EQ(Header(res, "Content-Type"), "text/html; charset=utf-8") << name;
    EXPECT_EQ(Header(res, "Content-Security-Policy"), kCsp) << name;
    EXPECT_EQ(Header(res, "X-Frame-Options"), "SAMEORIGIN") << name;
  }
  EXPECT_EQ(Get("data.txt").count("Content-Security-Policy"), 0u);
}

TEST_F(AddonTest, FifoIsRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a mistake
  // would show as a test that hangs.
  ASSERT_EQ(mkfifo(dir_.Join("pipe.js").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir_.Join("addon.js.fifo").c_str(), 0600), 0);
  EXPECT_EQ(Get("pipe.js").result(), http::status::not_found);
  // Nor is a FIFO named like an add-on file linked into the page.
  base::TempDir other("spa-fifo");
  ASSERT_EQ(mkfifo(other.Join("addon.js").c_str(), 0600), 0);
  EXPECT_THAT(UI::New(Build(), DirTree(other.path()), "tok", "")->index(), Not(HasSubstr("addon.js")));
}

TEST_F(AddonTest, RangesAndConditions) {
  // In data.txt each digit equals its own offset, so a body shows directly which bytes were
  // chosen.
  Response one = Get("data.txt", {{http::field::range, "bytes=2-4"}});
  EXPECT_EQ(one.result(), http::status::partial_content);
  EXPECT_EQ(one.body(), "234");
  EXPECT_EQ(Header(one, "Content-Range"), "bytes 2-4/10");

  // Three ways to reach the end of 10 bytes: the last 3 start at 10 - 3 = 7, an open end runs to
  // the final byte, and an end of 100 is cut to 9.
  EXPECT_EQ(Get("data.txt", {{http::field::range, "bytes=-3"}}).body(), "789");
  EXPECT_EQ(Get("data.txt", {{http::field::range, "bytes=7-"}}).body(), "789");
  EXPECT_EQ(Get("data.txt", {{http::field::range, "bytes=8-100"}}).body(), "89");

  Response multi = Get("data.txt", {{http::field::range, "bytes=0-1,5-6"}});
  EXPECT_EQ(multi.result(), http::status::partial_content);
  std::string type = Header(multi, "Content-Type");
  ASSERT_THAT(type, HasSubstr("multipart/byteranges; boundary="));
  // The boundary is random, so it is read back from the header before the body is compared byte
  // for byte.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body(),
            "--" + boundary +
                "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                "\r\n--" +
                boundary +
                "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"
                "\r\n--" +
                boundary + "--\r\n");

  // Offset 20 lies past the 10 bytes, so the answer states the real size. "5-2" below gets the
  // same status for another reason: it is malformed.
  Response none = Get("data.txt", {{http::field::range, "bytes=20-30"}});
  EXPECT_EQ(none.result(), http::status::range_not_satisfiable);
  EXPECT_EQ(Header(none, "Content-Range"), "bytes */10");
  EXPECT_EQ(Get("data.txt", {{http::field::range, "bytes=5-2"}}).result(),
            http::status::range_not_satisfiable);
  // Ranges adding up to more than the file: the whole file.
  EXPECT_EQ(Get("data.txt", {{http::field::range, "bytes=0-,0-"}}).result(), http::status::ok);

  // The same second that SetUp gives data.txt, in the form the server writes it.
  const std::string mod = "Tue, 14 Nov 2023 22:13:20 GMT";
  Response plain = Get("data.txt");
  EXPECT_EQ(Header(plain, "Last-Modified"), mod);
  EXPECT_EQ(Header(plain, "Accept-Ranges"), "bytes");
  EXPECT_EQ(plain.find(http::field::etag), plain.end());

  struct Case {
    http::field field;
    std::string value;
    http::status want;
  };
  // Dates are tried at the file's own second and one second before it, where the result flips. The
  // RFC 850 spelling must count as the same moment. A quoted tag never matches, so it fails
  // If-Match but lets If-None-Match through.
  const Case cases[] = {
      {http::field::if_modified_since, mod, http::status::not_modified},
      {http::field::if_modified_since, "Tue, 14 Nov 2023 22:13:19 GMT", http::status::ok},
      {http::field::if_modified_since, "Tuesday, 14-Nov-23 22:13:20 GMT", http::status::not_modified},
      {http::field::if_unmodified_since, "Tue, 14 Nov 2023 22:13:19 GMT", http::status::precondition_failed},
      {http::field::if_unmodified_since, mod, http::status::ok},
      {http::field::if_match, "\"abc\"", http::status::precondition_failed},
      {http::field::if_match, "*", http::status::ok},
      {http::field::if_none_match, "*", http::status::not_modified},
      {http::field::if_none_match, "\"abc\"", http::status::ok},
  };
  for (const Case& c : cases) {
    Response res = Get("data.txt", {{c.field, c.value}});
    EXPECT_EQ(res.result(), c.want) << c.value;
    if (c.want == http::status::not_modified) {
      EXPECT_TRUE(res.body().empty());
    }
  }

  // If-Range: the range holds only while the client's date is the file's.
  EXPECT_EQ(Get("data.txt", {{http::field::range, "bytes=0-1"}, {http::field::if_range, mod}}).result(),
            http::status::partial_content);
  // An If-Range date that differs from the file's is not an error: the range is dropped and all
  // ten bytes come back.
  Response stale = Get("data.txt", {{http::field::range, "bytes=0-1"},
                                    {http::field::if_range, "Tue, 14 Nov 2023 22:00:00 GMT"}});
  EXPECT_EQ(stale.result(), http::status::ok);
  EXPECT_EQ(stale.body(), "0123456789");
}

TEST(UITest, ChoosesTheCodingTheClientWeighsHighest) {
  const Encoding copies[] = {{"br", "B"}, {"gzip", "G"}};
  struct Case {
    std::string_view accept;
    std::string_view want;  // empty: the bytes as they are
  };
  // Equal weights go to br because it is first in `copies`, not because of the header's order. A
  // refusal by name outlasts "*", so "br;q=0, *" leaves gzip. Weights of 1.5 and abc make their
  // elements count for nothing, and in the last case the blank elements and the one with only a
  // weight are skipped.
  const Case cases[] = {
      {"", ""},
      {"gzip, deflate, br, zstd", "br"},
      {"gzip", "gzip"},
      {"GZip", "gzip"},
      {"x-gzip", "gzip"},
      {"deflate", ""},
      {"identity", ""},
      {"br;q=0.5, gzip", "gzip"},
      {"br;q=0.5, gzip;q=0.5", "br"},
      {"br;q=0, gzip;q=0", ""},
      {"br; q=0.001", "br"},
      {"*", "br"},
      {"*;q=0", ""},
      {"br;q=0, *", "gzip"},
      {"gzip;q=1.5, br;q=abc", ""},
      {" , ;q=1, gzip ,", "gzip"},
  };
  for (const Case& c : cases) {
    const Encoding* got = ChooseEncoding(c.accept, copies);
    EXPECT_EQ(got ? got->coding : std::string_view(), c.want) << c.accept;
  }
  EXPECT_EQ(ChooseEncoding("gzip", {}), nullptr);
}

// Each form of the script has its own text and length (27 bytes plain, 8 for br, 17 for gzip), so
// body and Content-Length tell which one was sent.
class EncodedTest : public ::testing::Test {
 protected:
  // Static storage keeps these arrays alive for longer than any UI made from them.
  static constexpr std::string_view kScript = "console.log('uncompressed')";
  static constexpr Encoding kCopies[] = {{"br", "BR-BYTES"}, {"gzip", "GZIP-BYTES-LONGER"}};
  static constexpr StaticFile kFiles[] = {
      {"index.html", "<html><head></head></html>", {}},
      {"assets/index-1a2b3c4d.js", kScript, kCopies},
      {"boot.css", "body{}", {}},
  };

  Response Get(std::initializer_list<std::pair<http::field, std::string_view>> headers,
               http::verb method = http::verb::get, std::string_view path = "/assets/index-1a2b3c4d.js") {
    Request req = Req(method, path);
    for (const auto& [f, v] : headers) req.set(f, v);
    return ui_->ServeHTTP(req, path);
  }

  std::shared_ptr<const UI> ui_ = UI::New(StaticTree(kFiles), nullptr, "tok", "");
};

TEST_F(EncodedTest, EachCodingHasItsBytesAndLength) {
  struct Case {
    std::string_view accept, encoding, body;
  };
  const Case cases[] = {
      {"", "", kScript},
      {"gzip, deflate, br", "br", "BR-BYTES"},
      {"gzip", "gzip", "GZIP-BYTES-LONGER"},
      {"deflate", "", kScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    for (http::verb method : {http::verb::get, http::verb::head}) {
      Response res =
          c.accept.empty() ? Get({}, method) : Get({{http::field::accept_encoding, c.accept}}, method);
      EXPECT_EQ(res.result(), http::status::ok);
      EXPECT_EQ(Header(res, "Content-Encoding"), c.encoding);
      // Expected on the uncompressed answer too: a cache must know that the choice depended on the
      // header even when no coding was used.
      EXPECT_EQ(Header(res, "Vary"), "Accept-Encoding");
      EXPECT_EQ(res.count("ETag"), 0u);
      EXPECT_EQ(Header(res, "Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(Header(res, "Content-Type"), "text/javascript; charset=utf-8");
      EXPECT_EQ(Header(res, "Cache-Control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(res.body(), c.body);  // kept for HEAD; the server sends only the headers
    }
  }
  // A file without copies has no Vary; the page is prepared, not a tree file.
  Response boot = Get({{http::field::accept_encoding, "br"}}, http::verb::get, "/boot.css");
  EXPECT_EQ(boot.result(), http::status::ok);
  EXPECT_EQ(boot.body(), "body{}");
  EXPECT_EQ(boot.count("Vary"), 0u);
  EXPECT_EQ(boot.count("Content-Encoding"), 0u);
  Response page = Get({{http::field::accept_encoding, "br"}}, http::verb::get, "/");
  EXPECT_EQ(page.count("Content-Encoding"), 0u);
}

TEST_F(EncodedTest, ListFieldsOnSeveralLinesReadAsOne) {
  const std::string_view path = "/assets/index-1a2b3c4d.js";
  struct Case {
    http::field field;
    std::string_view first, second;
    http::status status;
    std::string_view encoding;
  };
  // Each case needs its second line: the first alone would give no coding, a 200 for
  // If-None-Match, or a 412 for If-Match.
  const Case cases[] = {
      {http::field::accept_encoding, "deflate", "br;q=0.5, gzip;q=0.1", http::status::ok, "br"},
      {http::field::accept_encoding, "identity", "gzip", http::status::ok, "gzip"},
      {http::field::if_none_match, "\"other\"", "*", http::status::not_modified, ""},
      {http::field::if_match, "\"other\"", "*", http::status::ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + std::string(c.second));
    Request req = Req(http::verb::get, path);
    // insert adds a further line where set would replace the first. The User-Agent between them
    // keeps the two lines apart, so reading only neighbouring lines would not be enough.
    req.insert(c.field, c.first);
    req.insert(http::field::user_agent, "test");
    req.insert(c.field, c.second);
    Response res = ui_->ServeHTTP(req, path);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(Header(res, "Content-Encoding"), c.encoding);
  }
}

TEST_F(EncodedTest, ConditionsAndRangesApplyToTheChosenCoding) {
  // The files have no entity tag: only "*" matches a list.
  struct Case {
    std::string_view accept;
    http::field field;
    std::string_view value;
    http::status want;
  };
  // The quoted values repeat the copies' bytes to show that content is not mistaken for a tag. An
  // empty entry here does send an Accept-Encoding header, with an empty value.
  const Case cases[] = {
      {"br", http::field::if_none_match, "*", http::status::not_modified},
      {"", http::field::if_none_match, "*", http::status::not_modified},
      {"br", http::field::if_none_match, "\"BR-BYTES\"", http::status::ok},
      {"br", http::field::if_match, "*", http::status::ok},
      {"gzip", http::field::if_match, "\"GZIP-BYTES-LONGER\"", http::status::precondition_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + " " + std::string(c.value));
    Response res = Get({{http::field::accept_encoding, c.accept}, {c.field, c.value}});
    EXPECT_EQ(res.result(), c.want);
    EXPECT_EQ(res.count("ETag"), 0u);
    // Only an answer that carries the content names its coding.
    if (c.want != http::status::ok) {
      EXPECT_EQ(res.count("Content-Encoding"), 0u);
    }
    if (c.want == http::status::not_modified) {
      EXPECT_TRUE(res.body().empty());
      EXPECT_EQ(res.count("Content-Length"), 0u);
      EXPECT_EQ(res.count("Content-Encoding"), 0u);
      EXPECT_EQ(Header(res, "Vary"), "Accept-Encoding");
    }
  }

  // A range is of the coded bytes; under an If-Range that names a tag the whole file comes back.
  Response part = Get({{http::field::accept_encoding, "br"}, {http::field::range, "bytes=0-1"}});
  EXPECT_EQ(part.result(), http::status::partial_content);
  EXPECT_EQ(part.body(), "BR");
  // The total is 8, the size of the br copy, and not the 27 bytes of the script.
  EXPECT_EQ(Header(part, "Content-Range"), "bytes 0-1/8");
  EXPECT_EQ(Header(part, "Content-Encoding"), "br");
  Response whole = Get({{http::field::accept_encoding, "gzip"},
                        {http::field::range, "bytes=0-1"},
                        {http::field::if_range, "\"GZIP-BYTES-LONGER\""}});
  // A tag in If-Range cannot match, as the files have none, so the range is ignored and the full
  // gzip copy is sent.
  EXPECT_EQ(whole.result(), http::status::ok);
  EXPECT_EQ(whole.body(), "GZIP-BYTES-LONGER");
  // A range past the coded bytes is refused in plain text, which no coding applies to.
  Response past = Get({{http::field::accept_encoding, "br"}, {http::field::range, "bytes=100-"}});
  // Offset 100 is past the 8 coded bytes. The answer is now an error text, and labelling it br
  // would make the client try to decode it.
  EXPECT_EQ(past.result(), http::status::range_not_satisfiable);
  EXPECT_EQ(past.body(), "invalid range: failed to overlap\n");
  EXPECT_EQ(past.count("Content-Encoding"), 0u);
}

TEST(UITest, SniffsTypeWhenNameHasNone) {
  EXPECT_EQ(SniffContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType("<html>"), "text/html; charset=utf-8");
  // The letter after "<html" makes it another tag, and with no control bytes in it the text counts
  // as plain.
  EXPECT_EQ(SniffContentType("<htmlx>"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string_view("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  // The length is given because a view made from the bare literal would stop at the null byte,
  // which is the byte that makes this data binary.
  EXPECT_EQ(SniffContentType(std::string_view("a\0b", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace emberline::api
