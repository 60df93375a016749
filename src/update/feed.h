#pragma once
// The signed update feed: its records, the canonical bytes that the release tooling signs, and the
// Ed25519 check against the build's public key. Pure functions over value types; thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emberline::update {

/// One downloadable build of a release.
struct Artifact {
  std::string kind;  // the install kind it is for
  std::string os;    // "linux" for this build
  std::string arch;  // "amd64" for x86-64
  /// The download's file name. For "archive", a name ending in ".zip" is a zip archive, any other a
  /// gzip-compressed tar archive; an installer download takes the name's last path element.
  std::string name;
  std::string url;
  std::string sha256;  // 64 hexadecimal digits, compared without regard to case
  int64_t size = 0;    // bytes; must be above 0 for the artifact to be installable
};

/// The update feed document. Keys it does not name are ignored and are not signed.
struct Feed {
  std::string version;
  std::string published_at;  // RFC 3339 text; an unparsable one counts as no time
  std::string notes;         // Markdown
  std::string page;          // the release's web page
  std::vector<Artifact> artifacts;
  std::string signature;  // 128 hexadecimal digits of an Ed25519 signature over Canonical()

  /// The signed bytes: compact JSON of version, publishedAt, notes, page and artifacts, in this order,
  /// every key present, artifacts as [] when there are none.
  [[nodiscard]] std::string Canonical() const;
  /// Throws base::Error: "feed: no public key to verify the feed with", "feed: malformed public key",
  /// "feed: the signature does not verify".
  void Verify(std::string_view public_key) const;
};

using PublicKey = std::array<unsigned char, 32>;

/// The 32-byte key of 64 hexadecimal digits (either case, surrounding blanks allowed). Throws
/// base::Error: "feed: no public key to verify the feed with" for an empty text, "feed: malformed
/// public key" otherwise.
[[nodiscard]] PublicKey ParsePublicKey(std::string_view text);

/// The only way a feed enters the updater: decodes the JSON (keys matched without regard to case),
/// verifies the signature and checks the version. Throws base::Error: "feed: " and the decoder's
/// message, the errors of Verify, "feed: bad version %q".
[[nodiscard]] Feed ParseFeed(std::string_view data, std::string_view public_key);

}  // namespace emberline::update
