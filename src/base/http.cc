/*
 * Runs one blocking HTTP transfer on a fresh libcurl handle and returns the final status. HttpDo
 * sets up the handle from the request; during the transfer libcurl calls back with header lines,
 * body pieces and progress ticks, and the callbacks reach the request and the context through one
 * Transfer on HttpDo's stack. A callback ends the transfer through its return value, and HttpDo
 * tells the causes apart afterwards.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace emberline::base {

namespace {

struct Transfer {
  const Context* ctx;
  const HttpRequest* request;
  CURL* curl;
  bool stopped = false;  // on_data asked to stop
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning the full count tells libcurl that the piece was taken, so without a receiver the
  // body is drained rather than the transfer aborted.
  if (!t->request->on_data) return n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!t->request->on_data(static_cast<int>(status), std::string_view(data, n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->on_header) t->request->on_header(std::string_view(data, n));
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result aborts the transfer, so an ended context also stops a request that is only
  // waiting for data.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  // Several threads may start their first request together; call_once makes the others wait until
  // the global set-up is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void Append(Slist& list, const std::string& line) {
  // On failure the old list is untouched and still owned by `list`. On success `next` heads the
  // same nodes, so ownership is released before the reset, which would otherwise free them.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw Error("cannot start an HTTP transfer");
  (void)list.release();
  list.reset(next);
}

long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

int HttpDo(const Context& ctx, const HttpRequest& request) {
  GlobalInit();
  ctx.Check();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error("cannot start an HTTP transfer");
  Slist headers(nullptr, curl_slist_free_all);
  for (const std::string& h : request.headers) Append(headers, h);

  Transfer t{&ctx, &request, curl.get()};
  char message[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the body must stay alive and unchanged until the
    // transfer is over. Passing the size separately lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress reporting is off by default, and OnProgress would then never be called.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (request.timeout > Duration::zero()) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, Millis(request.timeout));
  if (request.low_speed_bytes > 0 && request.low_speed_time > Duration::zero()) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed_bytes));
    // libcurl counts whole seconds here: 500 ms truncates to 0, which would switch the limit off,
    // so at least 1 is passed.
    curl_easy_setopt(
        c, CURLOPT_LOW_SPEED_TIME,
        std::max(1L, static_cast<long>(
                         std::chrono::duration_cast<std::chrono::seconds>(request.low_speed_time).count())));
  }

  const CURLcode rc = curl_easy_perform(c);
  // A stop asked for by on_data comes back as a write error; with `stopped` set it counts as
  // success and goes on to the status.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    // The context is asked first, since an abort by OnProgress would otherwise surface only as
    // libcurl's own message without the context's error kind.
    if (const ErrorKind* kind = ctx.Err()) throw Error(*kind);
    throw Error(message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace emberline::base
