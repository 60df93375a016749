#include "telemetry/hub.h"

#include <charconv>

#include "base/format.h"
#include "base/http.h"

namespace emberline::telemetry {

namespace {

constexpr size_t kBodyLimit = 512;
constexpr size_t kShortBody = 200;
constexpr int64_t kMaxRetryAfter = 21'600;

// What the answer brings that the result needs.
struct Answer {
  std::string body;         // at most kBodyLimit bytes
  std::string retry_after;  // the Retry-After header's value
};

void OnHeader(Answer& a, std::string_view line) {
  constexpr std::string_view kName = "retry-after:";
  if (base::LowerAscii(line.substr(0, kName.size())) == kName)
    a.retry_after = std::string(base::TrimSpace(line.substr(kName.size())));
  // A new response (after a 100 Continue) starts with its status line: forget the last one's header.
  if (line.starts_with("HTTP/")) a.retry_after.clear();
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
    Answer a;
    base::HttpRequest req;
    req.url = request.url;
    req.post_body = request.body;
    // Send the body at once, without waiting for 100 Continue.
    req.headers = {"Content-Type: application/json", "Expect:"};
    if (!request.token.empty()) req.headers.push_back("Authorization: Bearer " + request.token);
    req.user_agent = request.user_agent;
    req.timeout = request.timeout;
    // Only the first kBodyLimit bytes of the answer are read; the transfer ends there.
    req.on_data = [&a](int, std::string_view piece) {
      a.body.append(piece.substr(0, kBodyLimit - a.body.size()));
      return a.body.size() < kBodyLimit;
    };
    req.on_header = [&a](std::string_view line) { OnHeader(a, line); };
    const int status = base::HttpDo(ctx, req);
    out.failure = "HTTP " + std::to_string(status);
    if (const std::string_view text = base::TrimSpace(a.body); !text.empty() && text.size() <= kShortBody)
      out.failure += ": " + std::string(text);
    if (status == 200 || status == 202) {
      out.sent = true;
      out.failure.clear();
    } else if (status == 429) {
      out.retry_after = RetryAfter(a.retry_after);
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
