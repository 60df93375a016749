#include "telemetry/hub.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/format.h"

namespace emberline::telemetry {

namespace {

constexpr size_t kBodyLimit = 512;
constexpr size_t kShortBody = 200;
constexpr int64_t kMaxRetryAfter = 21'600;

struct Transfer {
  const base::Context* ctx;
  std::string body;         // at most kBodyLimit bytes of the answer
  std::string retry_after;  // the Retry-After header's value
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() < kBodyLimit) t->body.append(data, std::min(n, kBodyLimit - t->body.size()));
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  constexpr std::string_view kName = "retry-after:";
  if (base::LowerAscii(line.substr(0, kName.size())) == kName)
    t->retry_after = std::string(base::TrimSpace(line.substr(kName.size())));
  // A new response (after a 100 Continue) starts with its status line: forget the last one's header.
  if (line.starts_with("HTTP/")) t->retry_after.clear();
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw base::Error("cannot start an HTTP transfer");
  (void)list.release();
  list.reset(next);
}

}  // namespace

base::Duration RetryAfter(std::string_view value) {
  value = base::TrimSpace(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 0) return {};
  return std::min(seconds, kMaxRetryAfter) * base::kSecond;
}

HubResult PostReport(const base::Context& ctx, const HubRequest& request) {
  HubResult out;
  try {
    GlobalInit();
    ctx.Check();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw base::Error("cannot start an HTTP transfer");
    Slist headers(nullptr, curl_slist_free_all);
    Append(headers, "Content-Type: application/json");
    Append(headers, "Expect:");  // send the body at once, without waiting for 100 Continue
    if (!request.token.empty()) Append(headers, "Authorization: Bearer " + request.token);

    Transfer t{&ctx, {}, {}};
    char message[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (request.timeout > base::Duration::zero())
      curl_easy_setopt(
          c, CURLOPT_TIMEOUT_MS,
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()));

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      if (const base::ErrorKind* kind = ctx.Err()) throw base::Error(*kind);
      throw base::Error(message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    out.failure = "HTTP " + std::to_string(status);
    if (const std::string_view text = base::TrimSpace(t.body); !text.empty() && text.size() <= kShortBody)
      out.failure += ": " + std::string(text);
    if (status == 200 || status == 202) {
      out.sent = true;
      out.failure.clear();
    } else if (status == 429) {
      out.retry_after = RetryAfter(t.retry_after);
    } else if (status < 500) {
      out.refused = true;
    }
  } catch (const std::exception& e) {
    out = HubResult{};
    out.failure = e.what();
  }
  return out;
}

}  // namespace emberline::telemetry
