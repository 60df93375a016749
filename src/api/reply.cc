#include "api/reply.h"

namespace emberline::api {

Response JsonResponse(http::status status, std::string json) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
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

}  // namespace emberline::api
