#include "api/reply.h"

#include "base/hash.h"

namespace emberline::api {

namespace {

constexpr std::string_view kNoSniff = "X-Content-Type-Options";

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

// etagc: "!" and "#" to "~", and every byte from 0x80 on.
bool IsETagChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x7e) || u >= 0x80;
}

std::string_view Opaque(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  return etag;
}

}  // namespace

Response JsonResponse(http::status status, std::string json) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set(kNoSniff, "nosniff");
  json.push_back('\n');
  res.body() = std::move(json);
  return res;
}

Response ErrorResponse(http::status status, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return JsonResponse(status, w.Take());
}

bool WriteError(Exchange& ex, http::status status, std::string_view message) {
  return ex.Reply(ErrorResponse(status, message));
}

std::shared_ptr<const TaggedReply> Tag(Response response) {
  base::Fnv128a hash;
  hash.Write(response.body());
  std::string etag = "\"" + hash.HexSum() + "\"";
  response.set(http::field::etag, etag);
  return std::make_shared<const TaggedReply>(TaggedReply{std::move(response), std::move(etag)});
}

bool NoneMatch(std::string_view value, std::string_view etag) {
  size_t i = 0;
  const size_t n = value.size();
  const auto skip_ows = [&] {
    while (i < n && IsOWS(value[i])) ++i;
  };
  skip_ows();
  size_t end = n;
  while (end > i && IsOWS(value[end - 1])) --end;
  if (value.substr(i, end - i) == "*") return true;

  const std::string_view want = Opaque(etag);
  bool hit = false;
  for (;;) {
    skip_ows();
    if (i == n) return hit;
    if (value[i] == ',') {  // empty list elements are allowed
      ++i;
      continue;
    }
    if (value.substr(i).starts_with("W/")) i += 2;
    if (i == n || value[i] != '"') return false;
    const size_t open = i++;
    while (i < n && IsETagChar(value[i])) ++i;
    if (i == n || value[i] != '"') return false;
    ++i;
    if (value.substr(open, i - open) == want) hit = true;
    skip_ows();
    if (i < n && value[i] != ',') return false;
  }
}

Response Revalidate(const Request& req, const TaggedReply& reply) {
  // The field lines in the order received: one pass, as the parser has named them already.
  std::string joined;
  bool any = false;
  for (const auto& f : req) {
    if (f.name() != http::field::if_none_match) continue;
    if (any) joined += ", ";
    joined += f.value();
    any = true;
  }
  if (!any || !NoneMatch(joined, reply.etag)) return reply.response;
  Response res{http::status::not_modified, 11};
  res.set(http::field::etag, reply.etag);
  res.set(http::field::cache_control, "no-store");
  res.set(kNoSniff, "nosniff");
  return res;
}

std::shared_ptr<const TaggedReply> ReplyCache::Find(uint64_t changes) const {
  std::lock_guard lock(mu_);
  // A reply of a later count holds these changes too.
  if (!reply_ || changes_ < changes) return nullptr;
  return reply_;
}

void ReplyCache::Keep(uint64_t changes, std::shared_ptr<const TaggedReply> reply) {
  std::lock_guard lock(mu_);
  if (reply_ && changes_ > changes) return;
  changes_ = changes;
  reply_ = std::move(reply);
}

}  // namespace emberline::api
