/*
 * Exercises ParseFeed, Canonical and ParsePublicKey with feeds signed by a TestSigner. kGolden is
 * the expected signed text, and Published wraps the same content in a differently written
 * document, so a passing parse shows that the signature follows the content and not the layout.
 * The failure tests alter the signature, a signed value, the key or the JSON, and compare the
 * error text, which also pins the order of the checks.
 */
#include "update/feed.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "update/test_feed.h"

namespace emberline::update {
namespace {

// The signed form, written by hand: keys in their fixed order, "<", ">", "&" and U+2028 escaped, the
// other characters as UTF-8 ("é" as two bytes), control characters in their short or \u00xx form.
constexpr std::string_view kGolden =
    R"({"version":"1.3.0","publishedAt":"2026-05-01T10:00:00Z",)"
    R"("notes":"Fixes \u003cthings\u003e \u0026 more: )"
    "\xc3\xa9"
    R"(\u2028next \"quoted\" back\\slash\n\ttab\b\f\r\u0001",)"
    R"("page":"https://example.test/r/1.3.0","artifacts":[)"
    R"({"kind":"archive","os":"linux","arch":"amd64","name":"emberline_1.3.0_linux_amd64.tar.gz",)"
    R"("url":"http://127.0.0.1:9/a.tar.gz","sha256":"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",)"
    R"("size":1234}]})";

// The same feed as the tooling might publish it: other escapes, keys in another case and order, a key
// the record does not name, and blanks.
std::string Published(const TestSigner& signer, std::string_view signature_override = "") {
  // An empty override stands for "sign kGolden", so this helper cannot produce a document with an
  // empty signature.
  const std::string sig = signature_override.empty() ? signer.Sign(kGolden) : std::string(signature_override);
  return R"({ "channel": "stable", "VERSION": "1.3.0", "notes": )"
         R"("Fixes <things> & more: \u00e9\u2028next \"quoted\" back\\slash\n\ttab\b\f\r\u0001",)"
         R"( "publishedAt": "2026-05-01T10:00:00Z", "page": "https://example.test/r/1.3.0",)"
         R"( "artifacts": [{"size": 1234, "kind": "archive", "os": "linux", "arch": "amd64",)"
         R"( "name": "emberline_1.3.0_linux_amd64.tar.gz", "url": "http://127.0.0.1:9/a.tar.gz",)"
         R"( "sha256": "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789", "extra": 1}],)"
         R"( "signature": ")" +
         sig + "\"}";
}

// Gives "" when nothing is thrown, so a comparison with an expected message also fails if the call
// succeeds. Exceptions of other types pass through.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.message();
  }
  return "";
}

TEST(FeedTest, CanonicalFormIsTheSignedBytes) {
  const TestSigner signer;
  const Feed feed = ParseFeed(Published(signer), signer.PublicKey());
  // Equality also shows that "channel" and "extra" are dropped and that "VERSION" fills the
  // version.
  EXPECT_EQ(feed.Canonical(), kGolden);
  EXPECT_EQ(feed.version, "1.3.0");
  ASSERT_EQ(feed.artifacts.size(), 1u);
  EXPECT_EQ(feed.artifacts[0].size, 1234);
  EXPECT_EQ(feed.notes.substr(0, 14), "Fixes <things>");
}

TEST(FeedTest, MissingNullAndEmptyArtifactsAllSignAsAnEmptyList) {
  constexpr std::string_view kNone =
      R"({"version":"2.0.0","publishedAt":"","notes":"","page":"","artifacts":[]})";
  const TestSigner signer;
  // One signature serves the three documents below, since each decodes to the same record. The
  // absent publishedAt, notes and page stay "" and are written as such.
  const std::string sig = signer.Sign(kNone);
  for (const std::string artifacts : {"", R"("artifacts":null,)", R"("artifacts":[],)"}) {
    SCOPED_TRACE(artifacts);
    // The case text brings its own trailing comma, so the empty case still gives valid JSON.
    const std::string doc = "{" + artifacts + R"("version":"2.0.0","signature":")" + sig + "\"}";
    const Feed feed = ParseFeed(doc, signer.PublicKey());
    EXPECT_EQ(feed.Canonical(), kNone);
  }
}

TEST(FeedTest, SignatureFormsAndTampering) {
  const TestSigner signer;
  const std::string key = signer.PublicKey();
  const std::string sig = signer.Sign(kGolden);
  // The accepted form below mixes upper case with blanks; its \\t and \\n are JSON escapes that
  // become a real tab and newline on decoding, and Verify trims them.
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Accepted forms of the signature.
  EXPECT_NO_THROW((void)ParseFeed(Published(signer, "  " + upper + " \\t\\n"), key));

  const std::string bad = "feed: the signature does not verify";
  // The first two miss the 128-digit length, "zz" keeps the length but is not hexadecimal, and the
  // last is well formed but signs other bytes. The caller sees one message for the four.
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"63 bytes", Published(signer, sig.substr(0, 126))},
      {"65 bytes", Published(signer, sig + "00")},
      {"not hex", Published(signer, "zz" + sig.substr(2))},
      {"other message", Published(signer, signer.Sign("{}"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf([&] { (void)ParseFeed(c.doc, key); }), bad);
  }

  // Any signed field changed, or an artifact added, breaks the signature.
  const std::string doc = Published(signer);
  // Each pair changes the first match only, so the text must pick its field: "1.3.0" with its
  // quotes hits the version, "r/1.3.0" the page. A text that is not found makes replace throw. The
  // last pair adds an artifact with empty fields, which still lengthens the signed list.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"1.3.0\"", "\"1.3.1\""},
           {"10:00:00Z", "10:00:01Z"},
           {"more:", "more;"},
           {"r/1.3.0", "r/1.3.1"},
           {"\"archive\"", "\"appimage\""},
           {"\"amd64\"", "\"arm64\""},
           {"1234", "1235"},
           {"a.tar.gz\"", "b.tar.gz\""},
           {"\"extra\": 1}]", "\"extra\": 1}, {}]"},
       }) {
    SCOPED_TRACE(from);
    std::string changed = doc;
    changed.replace(changed.find(from), from.size(), to);
    EXPECT_EQ(ErrorOf([&] { (void)ParseFeed(changed, key); }), bad);
  }
}

TEST(FeedTest, KeysAndVersions) {
  const TestSigner signer;
  const std::string doc = Published(signer);
  // A key of blanks only counts as no key, not as a malformed one.
  EXPECT_EQ(ErrorOf([&] { (void)ParseFeed(doc, " \t"); }), "feed: no public key to verify the feed with");
  // The signature "00" is bad as well, but the key error wins because Verify parses the key first.
  EXPECT_EQ(ErrorOf([&] { (void)ParseFeed(Published(signer, "00"), ""); }),
            "feed: no public key to verify the feed with");
  // 62 digits fail on length; the next case has 64 characters and fails on the "g".
  EXPECT_EQ(ErrorOf([&] { (void)ParseFeed(doc, signer.PublicKey().substr(0, 62)); }),
            "feed: malformed public key");
  EXPECT_EQ(ErrorOf([&] { (void)ParseFeed(doc, "g" + signer.PublicKey().substr(1)); }),
            "feed: malformed public key");
  std::string upper = signer.PublicKey();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NO_THROW((void)ParsePublicKey(" " + upper + "\n"));

  // Signed correctly, so that parsing gets past Verify and reaches the version check.
  constexpr std::string_view kShort =
      R"({"version":"1.2","publishedAt":"","notes":"","page":"","artifacts":[]})";
  EXPECT_EQ(ErrorOf([&] { (void)ParseFeed(signer.Signed(kShort), signer.PublicKey()); }),
            "feed: bad version \"1.2\"");
}

TEST(FeedTest, UndecodableFeedsNameTheDecoder) {
  const TestSigner signer;
  // Covers text that is no JSON, a root that is no object, and wrong types for a string, an array
  // and an integer; 1.5 is refused, not rounded. None of them has a signature, so the last
  // expectation proves that decoding fails before Verify runs.
  for (const std::string doc : {"not json", "[]", R"({"version":3})", R"({"artifacts":{}})",
                                R"({"artifacts":[{"size":"12"}]})", R"({"artifacts":[{"size":1.5}]})"}) {
    SCOPED_TRACE(doc);
    const std::string err = ErrorOf([&] { (void)ParseFeed(doc, signer.PublicKey()); });
    EXPECT_TRUE(err.starts_with("feed: ")) << err;
    EXPECT_NE(err, "feed: the signature does not verify");
  }
}

}  // namespace
}  // namespace emberline::update
