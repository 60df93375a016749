/*
 * Answers with JSON, and serves many readers from one shared reply that is not changed once made.
 * Tag splits a finished response into head, body and entity tag, the cache files the result under
 * a change count, and ReplyTagged turns it into a 304 or a full answer. FindOrMake looks and waits
 * under the cache's mutex, but replies are made and bodies compared with it released.
 */
#include "api/reply.h"

#include <algorithm>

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
  std::string body = std::move(response.body());
  // The bytes may be served for long: they keep no room to grow in.
  body.shrink_to_fit();
  // A moved-from string has no specified contents, so it is emptied to keep the head free of a
  // body.
  response.body().clear();
  return std::make_shared<const TaggedReply>(
      TaggedReply{std::move(response), std::move(body), std::move(etag)});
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
  // A hit is only remembered, since a fault later in the value must still make the result false.
  // For "zz", W/"0a1b" against "0a1b" the first turn compares "zz", the second skips the comma,
  // and the third drops W/ and hits.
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

bool ReplyTagged(Exchange& ex, std::shared_ptr<const TaggedReply> reply) {
  // The field lines in the order received: one pass, as the parser has named them already.
  std::string joined;
  bool any = false;
  for (const auto& f : ex.request()) {
    if (f.name() != http::field::if_none_match) continue;
    if (any) joined += ", ";
    joined += f.value();
    any = true;
  }
  if (!any || !NoneMatch(joined, reply->etag)) {
    Response head = reply->head;
    // Taken before reply is moved from; the view stays good because the move passes on the
    // pointer, not the string behind it.
    const std::string_view body = reply->body;
    return ex.ReplyView(std::move(head), body, std::move(reply));
  }
  Response res{http::status::not_modified, 11};
  res.set(http::field::etag, reply->etag);
  res.set(http::field::cache_control, "no-store");
  res.set(kNoSniff, "nosniff");
  return ex.Reply(std::move(res));
}

std::shared_ptr<const TaggedReply> ReplyCache::Find(uint64_t changes) const {
  std::lock_guard lock(mu_);
  // A reply of a later count holds these changes too.
  if (!reply_ || changes_ < changes) return nullptr;
  return reply_;
}

std::shared_ptr<const TaggedReply> ReplyCache::FindOrMake(uint64_t changes, const Make& make) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (reply_ && changes_ >= changes) return reply_;
      // With 3 in the making, a request for 2 or 3 waits, while one for 4 goes on and raises
      // making_ to 4.
      if (!making_ || *making_ < changes) break;
      made_.wait(lock);
    }
    making_ = changes;
  }
  // However the making ends, those waiting for it look again.
  struct Ended {
    ReplyCache& cache;
    uint64_t changes;
    ~Ended() {
      std::lock_guard lock(cache.mu_);
      // A maker of a higher count may have taken making_ over; its mark must stay, or others would
      // start the same work.
      if (cache.making_ == changes) cache.making_.reset();
      cache.made_.notify_all();
    }
  } ended{*this, changes};
  // The guard above is destroyed after the return value is ready, so Keep has stored the reply and
  // released mu_ before the waiters wake.
  std::shared_ptr<const TaggedReply> reply = make();
  return reply ? Keep(changes, std::move(reply)) : nullptr;
}

std::shared_ptr<const TaggedReply> ReplyCache::Keep(uint64_t changes,
                                                    std::shared_ptr<const TaggedReply> reply) {
  std::shared_ptr<const TaggedReply> kept;
  {
    std::lock_guard lock(mu_);
    kept = reply_;
  }
  // Compared outside the lock, which Find takes on the I/O threads.
  const bool same = kept && kept->etag == reply->etag && kept->body == reply->body;
  std::lock_guard lock(mu_);
  // Another maker may have replaced reply_ between the two locks, so it is compared again. Holding
  // kept also rules out a new reply at the same address.
  if (same && reply_ == kept) {
    // A slower maker with the same bytes must not lower the count: 9 kept and 6 given stays 9.
    changes_ = std::max(changes_, changes);
    return kept;
  }
  if (reply_ && changes_ > changes) return reply;
  changes_ = changes;
  reply_ = reply;
  return reply;
}

}  // namespace emberline::api
