/*
 * Turns the feed's JSON into a Feed and hands it out only once its signature and version have
 * passed. ParseFeed decodes the text into records, and Verify writes those records out again
 * through Canonical and checks the signature over that text, not over the bytes received.
 * Differences in spacing, escapes and key order therefore do not matter, while a change to a
 * signed value does. Failures reach the caller as base::Error with a "feed: " prefix.
 */
#include "update/feed.h"

#include <sodium.h>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "update/version.h"

namespace emberline::update {

namespace {

const base::Error kNoKey("feed: no public key to verify the feed with");
const base::Error kMalformedKey("feed: malformed public key");
const base::Error kBadSignature("feed: the signature does not verify");

// Decodes hexadecimal digits of either case into exactly n bytes; false otherwise.
bool DecodeHex(std::string_view hex, unsigned char* out, size_t n) {
  // Fixes the length before decoding: a signature (n = 64) needs exactly 128 digits, so 126 or 130
  // are refused here.
  if (hex.size() != 2 * n) return false;
  size_t len = 0;
  return sodium_hex2bin(out, n, hex.data(), hex.size(), nullptr, &len, nullptr) == 0 && len == n;
}

// The member as a text; null and absence keep the field, any other type is a decoding error.
void ReadString(const base::Json& object, std::string_view key, std::string& field) {
  const base::Json* v = base::FindMember(object, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) throw base::Error("cannot read \"" + std::string(key) + "\" as a string");
  field = v->get<std::string>();
}

void ReadInt(const base::Json& object, std::string_view key, int64_t& field) {
  const base::Json* v = base::FindMember(object, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number_integer()) throw base::Error("cannot read \"" + std::string(key) + "\" as an integer");
  // Without this check 9223372036854775808 would turn negative in the conversion to int64_t below.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw base::Error("\"" + std::string(key) + "\" does not fit a 64-bit integer");
  }
  field = v->get<int64_t>();
}

Artifact ReadArtifact(const base::Json& j) {
  if (!j.is_object()) throw base::Error("cannot read an artifact from " + std::string(j.type_name()));
  Artifact a;
  ReadString(j, "kind", a.kind);
  ReadString(j, "os", a.os);
  ReadString(j, "arch", a.arch);
  ReadString(j, "name", a.name);
  ReadString(j, "url", a.url);
  ReadString(j, "sha256", a.sha256);
  ReadInt(j, "size", a.size);
  return a;
}

Feed DecodeFeed(std::string_view data) {
  const base::Json j = base::ParseJson(data);
  if (!j.is_object()) throw base::Error("cannot read the feed from " + std::string(j.type_name()));
  Feed f;
  ReadString(j, "version", f.version);
  ReadString(j, "publishedAt", f.published_at);
  ReadString(j, "notes", f.notes);
  ReadString(j, "page", f.page);
  ReadString(j, "signature", f.signature);
  // Absent and null leave the vector empty, so both are signed as [].
  if (const base::Json* arts = base::FindMember(j, "artifacts"); arts != nullptr && !arts->is_null()) {
    if (!arts->is_array()) throw base::Error("cannot read \"artifacts\" as an array");
    for (const base::Json& a : *arts) f.artifacts.push_back(ReadArtifact(a));
  }
  return f;
}

}  // namespace

// Key order and key set are part of the signature: adding, dropping or moving a member here makes
// feeds signed over the former text fail Verify. The signature itself is left out, as it cannot
// cover itself.
std::string Feed::Canonical() const {
  base::JsonWriter w;
  auto text = [&w](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  text("version", version);
  text("publishedAt", published_at);
  text("notes", notes);
  text("page", page);
  w.Key("artifacts");
  w.BeginArray();
  for (const Artifact& a : artifacts) {
    w.BeginObject();
    text("kind", a.kind);
    text("os", a.os);
    text("arch", a.arch);
    text("name", a.name);
    text("url", a.url);
    text("sha256", a.sha256);
    w.Key("size");
    w.Int(a.size);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

PublicKey ParsePublicKey(std::string_view text) {
  const std::string_view hex = base::TrimSpace(text);
  if (hex.empty()) throw kNoKey;
  PublicKey key{};
  if (!DecodeHex(hex, key.data(), key.size())) throw kMalformedKey;
  return key;
}

// Reads the key first, so a missing or malformed key is reported even when the signature is
// malformed too.
void Feed::Verify(std::string_view public_key) const {
  const PublicKey key = ParsePublicKey(public_key);
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw base::Error("feed: libsodium cannot start");
  unsigned char sig[crypto_sign_BYTES];
  if (!DecodeHex(base::TrimSpace(signature), sig, sizeof sig)) throw kBadSignature;
  const std::string message = Canonical();
  if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.data()) != 0) {
    throw kBadSignature;
  }
}

Feed ParseFeed(std::string_view data, std::string_view public_key) {
  Feed feed;
  // Only decoding is wrapped; the errors of Verify already carry the "feed: " prefix.
  try {
    feed = DecodeFeed(data);
  } catch (const std::exception& e) {
    throw base::Error::wrap("feed", e);
  }
  feed.Verify(public_key);
  // Comes after Verify, so a bad version is reported only for a feed whose signature holds.
  if (!ParseVersion(feed.version)) throw base::Error("feed: bad version " + base::Quote(feed.version));
  return feed;
}

}  // namespace emberline::update
