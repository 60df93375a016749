/*
 * Answers the local HTTP API, the web page and the add-on files from one handler object. `New`
 * checks the options and fills in defaults; the constructor then builds the fixed health reply and
 * a table that ties a method and a path to a member function. `ServeAtOnce` answers what needs no
 * worker and `Serve` takes the rest, both behind the guard and both finding API routes through
 * `Match`. Route functions check their input first, then ask the service and turn its value or
 * exception into a reply. Replies that are kept share the service's change count and are reused
 * only while it stands. With an upstream set, the table holds just health and quit, and other
 * paths under "/api/" go to the proxy.
 */
#include "api/api.h"

#include <array>
#include <charconv>
#include <thread>
#include <vector>

#include "api/guard.h"
#include "api/reply.h"
#include "api/support.h"
#include "api/ws.h"
#include "base/error.h"
#include "base/format.h"
#include "model/errors.h"
#include "model/json.h"
#include "scheduler/scheduler.h"

namespace emberline::api {

// The casts are tried in order, so a service that is both kinds answers through its `Starter`. A
// null `service` makes both casts null and counts as ready, with an empty step.
model::Startup StartupOf(model::Service* service) {
  if (auto* s = dynamic_cast<Starter*>(service)) return s->Startup();
  if (auto* s = dynamic_cast<scheduler::Service*>(service)) return s->Startup();
  return model::Startup{true, ""};
}

namespace {

// Used when "limit" is absent or empty.
constexpr int64_t kDefaultPings = 50;
// A larger limit is lowered to this instead of refused: 5000 becomes 1000.
constexpr int64_t kMaxPings = 1000;
// No route has more path segments than this, so a longer path matches none.
constexpr size_t kMaxSegments = 4;
// Seven days. With the clock at 2026-03-07T12:00:00Z, the default "since" is 2026-02-28T12:00:00Z.
constexpr base::Duration kMissedWindow = base::kHour * 168;

// `Write` is left unqualified on purpose: the overload is picked by the namespace of the
// argument's type, so this serves the records of other namespaces as well as those declared here.
template <class T>
std::string ToJson(const T& value) {
  base::JsonWriter w;
  Write(w, value);
  return w.Take();
}

// The ledger reply: {"entries": [...], "totals": {...}}.
struct LedgerReply {
  model::LedgerPage page;
};

// The JSON encoder finds this overload through the type of its argument, so it has to stay in the
// same namespace as `LedgerReply`.
void Write(base::JsonWriter& w, const LedgerReply& reply) {
  const model::LedgerPage& page = reply.page;
  w.BeginObject();
  w.Key("entries");
  model::Write(w, page.entries);
  w.Key("totals");
  model::Write(w, page.totals);
  w.EndObject();
}

// A body that gives either a positive amount or a flag set to true, never both: false after writing the
// refusal ("give either hours or indefinite, not both", "give hours or indefinite", "hours must be a
// positive number"). On true, exactly one of the two was given.
bool AmountOrFlag(Exchange& ex, std::string_view amount_name, const std::optional<double>& amount,
                  std::string_view flag_name, const std::optional<bool>& flag) {
  const std::string names = std::string(amount_name) + " or " + std::string(flag_name);
  // A flag left out and a flag sent as false count the same: {"hours": 1.5, "indefinite": false}
  // passes as an amount, while {"indefinite": false} alone is refused as giving nothing.
  bool set = flag.value_or(false);
  if (set && amount) {
    WriteError(ex, http::status::bad_request, "give either " + names + ", not both");
    return false;
  }
  if (!set && !amount) {
    WriteError(ex, http::status::bad_request, "give " + names);
    return false;
  }
  // Without an amount the flag is known to be true here, so there is nothing left to check.
  // Otherwise `Positive` writes the third refusal itself, and the caller has to return without
  // replying again.
  return !amount || Positive(ex, amount_name, *amount);
}

// The body-less replies of the routes that delete something.
Response NoContent() {
  // Beast writes the HTTP version as ten times the major number plus the minor one, so 11 is
  // HTTP/1.1.
  Response res{http::status::no_content, 11};
  res.set(http::field::cache_control, "no-store");
  return res;
}

// Options, routes and the health reply are written by the constructor and only read afterwards, so
// requests running at the same time need no lock for them. What still changes later sits behind
// the reply caches and `streams_`.
class ApiHandler : public Handler {
 public:
  explicit ApiHandler(Options opts);
  // The health answer, the page with its files held in memory and the kept replies that are current:
  // never behind the workers.
  bool ServeAtOnce(Exchange& ex) override;
  // Decides the path from the start, without relying on what `ServeAtOnce` found for the same
  // request.
  void Serve(Exchange& ex) override;

 private:
  using Route = void (ApiHandler::*)(Exchange&, const std::string& key);
  // One row of the route table. "GET sessions/{key}/pings" becomes the verb GET with the segments
  // "sessions", "{key}" and "pings".
  struct Entry {
    http::verb method;
    std::vector<std::string> segments;  // "{key}" matches any one segment
    Route route;
    // Points at a cache member of this same handler and owns nothing.
    ReplyCache* kept;  // the reply of a read route that is kept, else null
  };

  void Add(std::string_view spec, Route route, ReplyCache* kept = nullptr);
  void ServeUI(Exchange& ex, UIAnswer answer);
  // The route of the method (HEAD as GET) and the path under "/api/" (`rest`, what follows it), with
  // the segment its "{key}" matched; null when none matches.
  const Entry* Match(http::verb method, std::string_view rest, std::string_view& key) const;
  // False means that nothing was replied, so the caller may still forward the request or answer
  // 404.
  bool Dispatch(Exchange& ex, std::string_view rest);
  // The kept reply that answers the request as it stands: that of a kept route, while the service's
  // change count has not moved since it was made; null when it must be made (or there is none).
  [[nodiscard]] std::shared_ptr<const TaggedReply> Current(const Exchange& ex) const;

  // Replies with the value, or the mapped error when `fn` throws.
  template <class F>
  void Answer(Exchange& ex, http::status status, F&& fn);
  // Replies 200 with `value()` as JSON, tagged, or 304 for a request that holds its tag. The reply is
  // kept in the cache under its count (CountOf) and made again only once the count has moved; without a
  // count it is made for every request.
  template <class F>
  void Kept(Exchange& ex, ReplyCache& cache, F&& value);
  // An empty result tells `Kept` and `Current` that there is no count to keep a reply under.
  [[nodiscard]] std::optional<uint64_t> Changes() const {
    return changes_ ? std::optional<uint64_t>(changes_()) : std::nullopt;
  }
  // The count a kept reply is made and found under: Info never changes, so its reply is kept at 0 for
  // good; the others are kept under Changes.
  [[nodiscard]] std::optional<uint64_t> CountOf(const ReplyCache& cache) const {
    // The cache is recognised by its address, so callers have to pass the member itself and not a
    // copy.
    return &cache == &info_reply_ ? std::optional<uint64_t>(0) : Changes();
  }
  void Fail(Exchange& ex, const std::exception& error);
  // Goes through `Fail`, so an absent updater or reporter reads to the client just like one that
  // throws this error itself: status 409.
  void Unavailable(Exchange& ex) { Fail(ex, base::Error(model::ErrUnavailable)); }
  void ReplyMetrics(Exchange& ex);

  // The route functions share one signature so that they fit into `Route`. Those whose path has no
  // "{key}" receive an empty string and leave the parameter unnamed.
  void Health(Exchange& ex, const std::string&);
  void Quit(Exchange& ex, const std::string&);
  void Info(Exchange& ex, const std::string&);
  void Sessions(Exchange& ex, const std::string&);
  void Session(Exchange& ex, const std::string& key);
  void StartPlan(Exchange& ex, const std::string& key);
  void ChangePlan(Exchange& ex, const std::string& key);
  void CancelPlan(Exchange& ex, const std::string& key);
  void Ping(Exchange& ex, const std::string& key);
  void Pings(Exchange& ex, const std::string& key);
  void ProjectList(Exchange& ex, const std::string&);
  void SetProject(Exchange& ex, const std::string&);
  void RemoveProject(Exchange& ex, const std::string&);
  void Ledger(Exchange& ex, const std::string&);
  void Missed(Exchange& ex, const std::string&);
  void Settings(Exchange& ex, const std::string&);
  void UpdateSettings(Exchange& ex, const std::string&);
  void MetricsStatus(Exchange& ex, const std::string&);
  void SetMetrics(Exchange& ex, const std::string&);
  void MetricsPreview(Exchange& ex, const std::string&);
  void MetricsResetID(Exchange& ex, const std::string&);
  void Startup(Exchange& ex, const std::string&);
  void UpdateStatus(Exchange& ex, const std::string&);
  void UpdateCheck(Exchange& ex, const std::string&);
  void UpdateApply(Exchange& ex, const std::string&);
  void Stream(Exchange& ex, const std::string&);

  // Has to stay ahead of `guard_` and `log_`: members are initialized in the order of their
  // declaration, and those two are built from it.
  Options opts_;
  Guard guard_;
  base::Logger log_;
  // Not owned: it points into the object that `opts_.service` keeps alive. Null when that service
  // has no project rules, and in proxy mode.
  model::Projects* projects_ = nullptr;
  // The service's change count, which moves with everything the kept replies serve; empty for a
  // service without one, whose replies are then made anew for every request.
  std::function<uint64_t()> changes_;
  Response health_;
  ReplyCache info_reply_;
  ReplyCache sessions_reply_;
  ReplyCache projects_reply_;
  ReplyCache settings_reply_;
  ReplyCache startup_reply_;
  std::shared_ptr<const UI> ui_;
  // Set in proxy mode only. `Serve` tells by it whether an unmatched API path is forwarded or
  // answered with 404.
  std::shared_ptr<Handler> proxy_;
  // Null in proxy mode, where the routes that use it are not in the table.
  std::shared_ptr<EventStreams> streams_;
  // `Match` hands out pointers into this vector, so it must not grow once the constructor is done.
  std::vector<Entry> routes_;
};

// The body reads `opts_` and not `opts`, which has been moved from by then. Building the UI may
// throw on a bad frame-ancestors list, and then no handler comes into being.
ApiHandler::ApiHandler(Options opts)
    : opts_(std::move(opts)), guard_(opts_.port, opts_.token), log_(*opts_.log) {
  ui_ = UI::New(opts_.ui, opts_.addon, opts_.token, opts_.frame_ancestors);
  {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("name");
    w.String("emberline");
    w.Key("version");
    w.String(opts_.info.version);
    w.Key("port");
    w.Uint(opts_.port);
    w.EndObject();
    health_ = JsonResponse(http::status::ok, w.Take());
  }

  // Added ahead of the proxy branch, so in both modes these two speak for this process and not for
  // the upstream.
  Add("GET health", &ApiHandler::Health);
  Add("POST quit", &ApiHandler::Quit);
  // An upstream wins even when a service is given too. The constructor ends here, which leaves
  // `projects_`, `changes_` and `streams_` empty; the routes that need them are not added.
  if (opts_.upstream) {
    ProxyOptions p;
    p.upstream = opts_.upstream;
    p.log = log_;
    p.self_port = opts_.port;
    proxy_ = NewProxy(std::move(p));
    return;
  }
  // A cast across to a second interface of the same object. When it gives null the three project
  // routes are left out, and their paths answer 404.
  projects_ = dynamic_cast<model::Projects*>(opts_.service.get());
  // The functions capture a bare pointer, which stays valid because `opts_.service` holds the
  // object for as long as this handler lives.
  if (const auto* counted = dynamic_cast<const Counted*>(opts_.service.get())) {
    changes_ = [counted] { return counted->Changes(); };
  } else if (const auto* s = dynamic_cast<const scheduler::Service*>(opts_.service.get())) {
    changes_ = [s] { return s->Changes(); };
  }
  // The cache named here and the one the route function passes to `Kept` must be the same: `Kept`
  // fills it, and `Current` looks into the one in the table. With two different ones, no kept
  // reply would be found ahead of a worker.
  Add("GET info", &ApiHandler::Info, &info_reply_);
  Add("GET sessions", &ApiHandler::Sessions, &sessions_reply_);
  Add("GET sessions/{key}", &ApiHandler::Session);
  Add("POST sessions/{key}/plan", &ApiHandler::StartPlan);
  Add("PATCH sessions/{key}/plan", &ApiHandler::ChangePlan);
  Add("DELETE sessions/{key}/plan", &ApiHandler::CancelPlan);
  Add("POST sessions/{key}/ping", &ApiHandler::Ping);
  Add("GET sessions/{key}/pings", &ApiHandler::Pings);
  if (projects_) {
    Add("GET projects", &ApiHandler::ProjectList, &projects_reply_);
    Add("PUT projects", &ApiHandler::SetProject);
    Add("DELETE projects", &ApiHandler::RemoveProject);
  }
  Add("GET ledger", &ApiHandler::Ledger);
  Add("GET missed", &ApiHandler::Missed);
  Add("GET settings", &ApiHandler::Settings, &settings_reply_);
  Add("PUT settings", &ApiHandler::UpdateSettings);
  Add("GET metrics", &ApiHandler::MetricsStatus);
  Add("PUT metrics", &ApiHandler::SetMetrics);
  Add("GET metrics/preview", &ApiHandler::MetricsPreview);
  Add("POST metrics/reset-id", &ApiHandler::MetricsResetID);
  Add("GET startup", &ApiHandler::Startup, &startup_reply_);
  Add("GET update", &ApiHandler::UpdateStatus);
  Add("POST update/check", &ApiHandler::UpdateCheck);
  Add("POST update/apply", &ApiHandler::UpdateApply);
  Add("GET ws", &ApiHandler::Stream);

  EventStreamOptions s;
  s.service = opts_.service;
  // The startup function captures this bare pointer; the shared pointer in `s.service` travels in
  // the same options and keeps the object alive.
  model::Service* service = opts_.service.get();
  s.startup = [service] { return StartupOf(service); };
  s.version = opts_.info.version;
  s.info_json = ToJson(opts_.info);
  // The callback shares ownership of the updater and passes each status on as JSON text, so the
  // streams need not know its type.
  if (auto updater = opts_.updater) {
    s.subscribe_update = [updater](std::function<void(std::string)> cb) {
      return updater->Subscribe([cb](const apitypes::UpdateStatus& st) { cb(ToJson(st)); });
    };
  }
  // A reporter that can notify feeds the streams itself. For one that cannot, `ReplyMetrics` sends
  // the event after a change.
  if (auto* notifier = dynamic_cast<apitypes::MetricsNotifier*>(opts_.metrics.get())) {
    // `notifier` is a bare pointer into the reporter, so the callback also carries this shared
    // owner.
    auto keep = opts_.metrics;
    s.subscribe_metrics = [keep, notifier](std::function<void(std::string)> cb) {
      return notifier->Subscribe([cb](const apitypes::MetricsStatus& st) { cb(ToJson(st)); });
    };
  }
  s.ping_interval = opts_.ping_interval;
  s.pong_timeout = opts_.pong_timeout;
  s.log = log_;
  streams_ = std::make_shared<EventStreams>(std::move(s));
}

// `spec` is a method, one blank and the path below "/api/" without a leading slash, which would
// add an empty first segment.
void ApiHandler::Add(std::string_view spec, Route route, ReplyCache* kept) {
  size_t blank = spec.find(' ');
  Entry e{http::string_to_verb(spec.substr(0, blank)), {}, route, kept};
  std::string_view path = spec.substr(blank + 1);
  size_t i = 0;
  // The `<=` lets the piece after the last slash count even when it is empty. "health" gives one
  // segment and "sessions/{key}/plan" three; after the last one `i` is past the end and the loop
  // stops. `Match` splits in the same way and has to keep doing so.
  while (i <= path.size()) {
    size_t j = std::min(path.find('/', i), path.size());
    e.segments.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  // `Match` gives up on paths longer than this, so a longer route could not be reached. Throwing
  // here makes that show when the handler is built.
  if (e.segments.size() > kMaxSegments)
    throw base::Error("api: a route with too many segments: " + std::string(spec));
  routes_.push_back(std::move(e));
}

// Takes the first row that fits. `key` is a view into the caller's path, and it may have been
// written even when the result is null, so read it only along with a route.
const ApiHandler::Entry* ApiHandler::Match(http::verb method, std::string_view rest,
                                           std::string_view& key) const {
  std::array<std::string_view, kMaxSegments> segs;
  size_t n = 0;
  for (size_t i = 0; i <= rest.size(); ++n) {
    // Tested before `segs[n]` is written, so a fifth segment ends the search instead of running
    // past the array.
    if (n == kMaxSegments) return nullptr;
    size_t j = std::min(rest.find('/', i), rest.size());
    segs[n] = rest.substr(i, j - i);
    i = j + 1;
  }
  // This lets every GET route answer HEAD without a row of its own. The request keeps its real
  // method.
  if (method == http::verb::head) method = http::verb::get;
  for (const Entry& e : routes_) {
    if (e.method != method || e.segments.size() != n) continue;
    // An earlier row may have set the key and then failed on a later segment, as
    // "sessions/{key}/plan" does for a path ending in "ping".
    key = {};
    bool match = true;
    for (size_t k = 0; k < n && match; ++k) {
      if (e.segments[k] == "{key}") {
        key = segs[k];
        // An empty segment is no key, so "/api/sessions/" gets a 404 and the service is not asked
        // for a session with an empty name.
        match = !key.empty();
      } else {
        match = e.segments[k] == segs[k];
      }
    }
    if (match) return &e;
  }
  return nullptr;
}

bool ApiHandler::Dispatch(Exchange& ex, std::string_view rest) {
  std::string_view key;
  const Entry* e = Match(ex.request().method(), rest, key);
  if (!e) return false;
  (this->*e->route)(ex, std::string(key));
  return true;
}

std::shared_ptr<const TaggedReply> ApiHandler::Current(const Exchange& ex) const {
  const std::string& path = ex.path();
  if (!path.starts_with("/api/")) return nullptr;
  std::string_view key;
  // The 5 is the length of "/api/"; the table holds paths without it.
  const Entry* e = Match(ex.request().method(), std::string_view(path).substr(5), key);
  if (!e || !e->kept) return nullptr;
  // The count is read at the moment of the request and is what the cache is searched by, so a
  // reply kept under an earlier count is not offered.
  const std::optional<uint64_t> count = CountOf(*e->kept);
  return count ? e->kept->Find(*count) : nullptr;
}

// True means that a reply went out, be it the answer or the guard's refusal. False leaves the
// exchange untouched for `Serve`. This path must not block, which is why a stale reply is not
// remade here.
bool ApiHandler::ServeAtOnce(Exchange& ex) {
  const std::string& path = ex.path();
  const http::verb method = ex.request().method();
  const bool health = path == "/api/health" && (method == http::verb::get || method == http::verb::head);
  // Paths of the add-on are left to a worker, as is the page while its files are not held in
  // memory.
  const bool page = !IsAPIPath(path) && !(ui_->HasAddon() && path.starts_with("/addon/")) && ui_->Resident();
  // A kept reply that must be made again is left to a worker.
  std::shared_ptr<const TaggedReply> kept = health || page ? nullptr : Current(ex);
  if (!health && !page && !kept) return false;
  // Asked only after the request is known to be answered here, so one left to a worker meets the
  // guard once, in `Serve`. A refusal has already been written by the guard, hence the true.
  if (!guard_.Admit(ex)) return true;
  if (health) {
    Health(ex, {});
  } else if (kept) {
    ReplyTagged(ex, std::move(kept));
  } else {
    ServeUI(ex, ui_->Answer(ex.request(), path));
  }
  return true;
}

void ApiHandler::ServeUI(Exchange& ex, UIAnswer answer) {
  // Without a body view the response is complete as it stands. With one, `keep` is handed over
  // together with the view.
  if (!answer.body) {
    ex.Reply(std::move(answer.response));
    return;
  }
  ex.ReplyView(std::move(answer.response), *answer.body, std::move(answer.keep));
}

void ApiHandler::Serve(Exchange& ex) {
  if (!guard_.Admit(ex)) return;
  const std::string& path = ex.path();
  // The bare path is refused in proxy mode too; forwarding starts below "/api/".
  if (path == "/api") {
    WriteError(ex, http::status::not_found, "no such endpoint");
    return;
  }
  if (path.starts_with("/api/")) {
    // The handler's own routes come first, so health and quit are not forwarded.
    if (Dispatch(ex, std::string_view(path).substr(5))) return;
    if (proxy_) return proxy_->Serve(ex);
    WriteError(ex, http::status::not_found, "no such endpoint");
    return;
  }
  // Without an add-on these paths fall through to the page. The 7 below is the length of
  // "/addon/".
  if (ui_->HasAddon() && path.starts_with("/addon/")) {
    ServeUI(ex, ui_->AnswerAddon(ex.request(), std::string_view(path).substr(7)));
    return;
  }
  ServeUI(ex, ui_->Answer(ex.request(), path));
}

template <class F>
void ApiHandler::Answer(Exchange& ex, http::status status, F&& fn) {
  try {
    // The value is made before a reply is started, so when `fn` throws, the exchange is still free
    // for the error.
    auto value = fn();
    WriteJSON(ex, status, value);
  } catch (const std::exception& e) {
    Fail(ex, e);
  }
}

template <class F>
void ApiHandler::Kept(Exchange& ex, ReplyCache& cache, F&& value) {
  // Carries a reply that is not a 200 out of `make`, which then returns null and so leaves nothing
  // to keep. The client still gets that reply, untagged.
  std::optional<Response> failed;
  const ReplyCache::Make make = [&]() -> std::shared_ptr<const TaggedReply> {
    Response res = EncodeJson(http::status::ok, value());
    if (res.result() == http::status::ok) return Tag(std::move(res));
    failed = std::move(res);
    return nullptr;
  };
  // The count is read before the service is asked, so a reply kept under it holds every change it counts.
  const std::optional<uint64_t> changes = CountOf(cache);
  std::shared_ptr<const TaggedReply> reply = changes ? cache.FindOrMake(*changes, make) : make();
  if (!reply) {
    ex.Reply(std::move(*failed));
    return;
  }
  ReplyTagged(ex, std::move(reply));
}

// Errors that map to a status below 500 come from the request or the present state and are logged
// at debug level; 500 and above are logged as errors. The client gets the error's own text as a
// sentence: "nothing to apply" becomes "Nothing to apply".
void ApiHandler::Fail(Exchange& ex, const std::exception& error) {
  http::status status = StatusOf(error);
  const std::string method(ex.request().method_string());
  if (static_cast<unsigned>(status) < 500) {
    log_.Debug("api", {{"method", method},
                       {"path", ex.path()},
                       {"status", static_cast<unsigned>(status)},
                       {"err", error.what()}});
  } else {
    log_.Error("api", {{"method", method}, {"path", ex.path()}, {"err", error.what()}});
  }
  WriteError(ex, status, Sentence(error.what()));
}

void ApiHandler::Health(Exchange& ex, const std::string&) { ex.Reply(health_); }

void ApiHandler::Quit(Exchange& ex, const std::string&) {
  // Asked before `opts_.quit`, so a managed server refuses with this message even when a quit
  // function is set.
  if (opts_.info.supervised) {
    WriteError(ex, http::status::conflict,
               "this server is managed by another program, which decides when it stops");
    return;
  }
  // Past this check the function is copied into the callback that follows the reply and runs on a
  // detached thread, so the thread that sent the reply does not have to carry the shutdown.
  if (!opts_.quit) {
    WriteError(ex, http::status::conflict, "this server cannot be stopped from the API");
    return;
  }
  // The server stops once the reply is out, so the client sees it first.
  ex.ReplyThen(JsonResponse(http::status::accepted, R"({"quitting":true})"),
               [quit = opts_.quit](bool) { std::thread(quit).detach(); });
}

void ApiHandler::Info(Exchange& ex, const std::string&) {
  // The return type is spelled out to hand on a reference; without it the lambda would copy the
  // record.
  Kept(ex, info_reply_, [&]() -> const apitypes::Info& { return opts_.info; });
}

void ApiHandler::Sessions(Exchange& ex, const std::string&) {
  Kept(ex, sessions_reply_, [&] { return opts_.service->Sessions(); });
}

void ApiHandler::Session(Exchange& ex, const std::string& key) {
  auto view = opts_.service->Session(key);
  // An unknown session is an empty optional and not an exception, so the 404 is written here.
  // `Quote` escapes quotation marks in the key.
  if (!view) {
    WriteError(ex, http::status::not_found, "unknown session " + base::Quote(key));
    return;
  }
  WriteJSON(ex, http::status::ok, *view);
}

void ApiHandler::StartPlan(Exchange& ex, const std::string& key) {
  std::optional<double> hours;
  std::optional<bool> indefinite;
  const BodyField fields[] = {{"hours", &hours}, {"indefinite", &indefinite}};
  // Both checks write their own refusal, so a plain return is enough. After them exactly one of
  // the two values is given, and the test on `hours` below picks the call.
  if (!Decode(ex, fields) || !AmountOrFlag(ex, "hours", hours, "indefinite", indefinite)) return;
  Answer(ex, http::status::created, [&] {
    return hours ? opts_.service->StartPlan(ex.context(), key, *hours)
                 : opts_.service->KeepIndefinitely(ex.context(), key);
  });
}

void ApiHandler::ChangePlan(Exchange& ex, const std::string& key) {
  std::optional<double> add_hours;
  std::optional<bool> resume;
  const BodyField fields[] = {{"addHours", &add_hours}, {"resume", &resume}};
  if (!Decode(ex, fields) || !AmountOrFlag(ex, "addHours", add_hours, "resume", resume)) return;
  Answer(ex, http::status::ok, [&] {
    return add_hours ? opts_.service->ExtendPlan(ex.context(), key, *add_hours)
                     : opts_.service->ResumePlan(ex.context(), key);
  });
}

// Does not use `Answer`, which needs a value to encode; success here is an empty 204.
void ApiHandler::CancelPlan(Exchange& ex, const std::string& key) {
  try {
    opts_.service->CancelPlan(ex.context(), key);
  } catch (const std::exception& e) {
    return Fail(ex, e);
  }
  ex.Reply(NoContent());
}

void ApiHandler::Ping(Exchange& ex, const std::string& key) {
  Answer(ex, http::status::ok, [&] { return opts_.service->PingNow(ex.context(), key); });
}

void ApiHandler::Pings(Exchange& ex, const std::string& key) {
  int64_t limit = kDefaultPings;
  std::string text = ex.Query("limit");
  if (!text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // The test on `end` refuses digits followed by other text, such as "7x". A number too large
    // for 64 bits sets `ec` and is refused too, not lowered to the maximum.
    if (ec != std::errc() || end != text.data() + text.size() || limit <= 0) {
      WriteError(ex, http::status::bad_request, "limit must be a positive integer");
      return;
    }
    limit = std::min(limit, kMaxPings);
  }
  Answer(ex, http::status::ok, [&] { return opts_.service->Pings(key, limit); });
}

void ApiHandler::ProjectList(Exchange& ex, const std::string&) {
  // `projects_` is not tested here because the project routes are added only when it is set.
  Kept(ex, projects_reply_, [&] { return projects_->ProjectRules(); });
}

void ApiHandler::SetProject(Exchange& ex, const std::string&) {
  std::optional<std::string> project;
  std::optional<double> hours;
  std::optional<bool> indefinite;
  const BodyField fields[] = {{"project", &project}, {"hours", &hours}, {"indefinite", &indefinite}};
  if (!Decode(ex, fields) || !AmountOrFlag(ex, "hours", hours, "indefinite", indefinite)) return;
  bool forever = indefinite.value_or(false);
  // With "indefinite" the hours stay 0, and a missing project becomes an empty name, which is left
  // to the service to judge. The creation time is unset; the reply shows the rule the service
  // returns, not this one.
  model::ProjectRule rule{project.value_or(""), hours.value_or(0), forever, {}};
  Answer(ex, http::status::ok, [&] { return projects_->SetProjectRule(ex.context(), rule); });
}

void ApiHandler::RemoveProject(Exchange& ex, const std::string&) {
  std::string project = ex.Query("project");
  // A missing parameter and an empty one are refused alike.
  if (project.empty()) {
    WriteError(ex, http::status::bad_request, "give ?project=");
    return;
  }
  try {
    projects_->RemoveProjectRule(ex.context(), project);
  } catch (const std::exception& e) {
    return Fail(ex, e);
  }
  ex.Reply(NoContent());
}

void ApiHandler::Ledger(Exchange& ex, const std::string&) {
  // The zero time stands for an open end. An empty result means that the refusal is already
  // written.
  auto from = TimeParam(ex, "from", {});
  if (!from) return;
  auto to = TimeParam(ex, "to", {});
  if (!to) return;
  // The order is checked only when both ends are given; equal times pass.
  if (!from->IsZero() && !to->IsZero() && to->Before(*from)) {
    WriteError(ex, http::status::bad_request, "to is before from");
    return;
  }
  Answer(ex, http::status::ok, [&] { return LedgerReply{opts_.service->Ledger(*from, *to)}; });
}

void ApiHandler::Missed(Exchange& ex, const std::string&) {
  auto since = TimeParam(ex, "since", opts_.now().Add(-kMissedWindow));
  if (!since) return;
  Answer(ex, http::status::ok, [&] { return opts_.service->Missed(*since); });
}

void ApiHandler::Settings(Exchange& ex, const std::string&) {
  Kept(ex, settings_reply_, [&] { return opts_.service->Settings(); });
}

void ApiHandler::UpdateSettings(Exchange& ex, const std::string&) {
  // The fields start from the current values, so what the body leaves out or sends as null stays
  // as it is.
  model::Settings current = opts_.service->Settings();
  std::optional<double> max_hours = current.max_hours;
  std::optional<double> margin_min = current.margin_min;
  std::optional<double> scan_seconds = current.scan_seconds;
  std::optional<bool> show_missed = current.show_missed;
  const BodyField fields[] = {{"maxHours", &max_hours},
                              {"marginMin", &margin_min},
                              {"scanSeconds", &scan_seconds},
                              {"showMissed", &show_missed}};
  if (!Decode(ex, fields)) return;
  struct Bound {
    double value;
    double lo, hi;
    const char* message;
  };
  // Checks the merged values in this order and reports the first one out of range: maxHours 168.5
  // with marginMin 0 is refused for maxHours. Both ends of a range are allowed.
  for (const Bound& b : {Bound{*max_hours, 0.5, 168, "maxHours must be between 0.5 and 168"},
                         Bound{*margin_min, 1, 15, "marginMin must be between 1 and 15"},
                         Bound{*scan_seconds, 2, 60, "scanSeconds must be between 2 and 60"}}) {
    // Written as a negated "inside" test so that a value that is not a number is refused as well,
    // since its comparisons are false.
    if (!(b.value >= b.lo && b.value <= b.hi)) {
      WriteError(ex, http::status::bad_request, b.message);
      return;
    }
  }
  model::Settings next{*max_hours, *margin_min, *scan_seconds, *show_missed};
  Answer(ex, http::status::ok, [&] { return opts_.service->UpdateSettings(ex.context(), next); });
}

void ApiHandler::MetricsStatus(Exchange& ex, const std::string&) {
  // Reading the status works without a reporter and gives the default record. The routes that
  // change or preview something answer 409 instead.
  if (!opts_.metrics) return (void)WriteJSON(ex, http::status::ok, apitypes::MetricsStatus{});
  Answer(ex, http::status::ok, [&] { return opts_.metrics->Status(); });
}

// The common end of the routes that change the reporter; they have checked that there is one.
void ApiHandler::ReplyMetrics(Exchange& ex) {
  apitypes::MetricsStatus status;
  try {
    status = opts_.metrics->Status();
  } catch (const std::exception& e) {
    return Fail(ex, e);
  }
  // A reporter that notifies already reaches the streams through its subscription, so sending here
  // as well would deliver the event twice.
  if (!dynamic_cast<apitypes::MetricsNotifier*>(opts_.metrics.get()))
    streams_->Broadcast("metrics", ToJson(status));
  WriteJSON(ex, http::status::ok, status);
}

void ApiHandler::SetMetrics(Exchange& ex, const std::string&) {
  std::optional<bool> enabled;
  std::optional<bool> experiments;
  std::optional<bool> noticed;
  const BodyField fields[] = {{"enabled", &enabled}, {"experiments", &experiments}, {"noticed", &noticed}};
  if (!Decode(ex, fields)) return;
  if (!enabled && !experiments && !noticed) {
    WriteError(ex, http::status::bad_request, "give enabled, experiments or noticed");
    return;
  }
  // Checked ahead of the reporter, so a bad body gets 400 even where there is none.
  if (noticed && !*noticed) {
    WriteError(ex, http::status::bad_request, "noticed can only be set to true");
    return;
  }
  if (!opts_.metrics) return Unavailable(ex);
  // The steps run in this order and are not undone. When `SetExperiments` throws, the new
  // `enabled` stays and `MarkNoticed` is not run, although the reply is an error.
  try {
    if (enabled) opts_.metrics->SetEnabled(*enabled);
    if (experiments) opts_.metrics->SetExperiments(*experiments);
    if (noticed) opts_.metrics->MarkNoticed();
  } catch (const std::exception& e) {
    return Fail(ex, e);
  }
  ReplyMetrics(ex);
}

void ApiHandler::MetricsPreview(Exchange& ex, const std::string&) {
  if (!opts_.metrics) return Unavailable(ex);
  std::string preview;
  try {
    preview = opts_.metrics->Preview();
  } catch (const std::exception& e) {
    return Fail(ex, e);
  }
  // The preview is JSON text already, so it goes out without being encoded again.
  ex.Reply(JsonResponse(http::status::ok, std::move(preview)));
}

void ApiHandler::MetricsResetID(Exchange& ex, const std::string&) {
  if (!opts_.metrics) return Unavailable(ex);
  try {
    opts_.metrics->ResetID();
  } catch (const std::exception& e) {
    return Fail(ex, e);
  }
  ReplyMetrics(ex);
}

void ApiHandler::Startup(Exchange& ex, const std::string&) {
  Kept(ex, startup_reply_, [&] { return StartupOf(opts_.service.get()); });
}

void ApiHandler::UpdateStatus(Exchange& ex, const std::string&) {
  if (!opts_.updater) {
    // Without an updater the status still names the running version.
    apitypes::UpdateStatus none;
    none.current = opts_.info.version;
    return (void)WriteJSON(ex, http::status::ok, none);
  }
  Answer(ex, http::status::ok, [&] { return opts_.updater->Status(); });
}

void ApiHandler::UpdateCheck(Exchange& ex, const std::string&) {
  if (!opts_.updater) return Unavailable(ex);
  try {
    opts_.updater->Check(ex.context());
  } catch (const std::exception& e) {
    // A failed check shows in the status; only "not offered here" is an error of the route.
    if (base::is(e, model::ErrUnavailable)) return Fail(ex, e);
  }
  Answer(ex, http::status::ok, [&] { return opts_.updater->Status(); });
}

void ApiHandler::UpdateApply(Exchange& ex, const std::string&) {
  if (!opts_.updater) return Unavailable(ex);
  try {
    // The context is cut loose from the request, so a client that disconnects does not cancel the
    // update half way. The 202 below says that it was accepted, not that it is finished.
    opts_.updater->Apply(base::WithoutCancel(ex.context()));
  } catch (const std::exception& e) {
    return Fail(ex, e);
  }
  Answer(ex, http::status::accepted, [&] { return opts_.updater->Status(); });
}

void ApiHandler::Stream(Exchange& ex, const std::string&) { streams_->Serve(ex); }

}  // namespace

std::shared_ptr<Handler> New(Options options) {
  // The checks and defaults have to come before the handler is built: its constructor dereferences
  // `log`, and the missed route calls `now` without testing it.
  if (options.token.empty()) throw base::Error("api: no token");
  if (!options.service && !options.upstream) throw base::Error("api: neither a service nor an upstream");
  if (!options.log) options.log = base::Logger::Stderr(base::LogLevel::kInfo);
  if (!options.now) options.now = base::Time::Now;
  if (options.ping_interval <= base::Duration::zero()) options.ping_interval = base::kSecond * 30;
  if (options.pong_timeout <= base::Duration::zero()) options.pong_timeout = base::kSecond * 60;
  return std::make_shared<ApiHandler>(std::move(options));
}

}  // namespace emberline::api
