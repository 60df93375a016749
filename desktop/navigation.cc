#include "navigation.h"

#include <glib.h>

#include <string>

#include "uri.h"

namespace emberline::desktop {
namespace {

/// The scheme in lower case; empty when the text has none.
std::string_view SchemeOf(std::string_view uri) {
  const char* scheme = g_uri_peek_scheme(std::string(uri).c_str());
  return scheme ? scheme : "";
}

}  // namespace

bool AllowNavigation(std::string_view uri, const std::optional<std::string>& allowed_origin) {
  // The own page is served under its scheme only, never over http or https, so no host rule is needed.
  if (SchemeOf(uri) == kAppScheme) return true;
  if (uri == "about:blank") return true;
  if (!allowed_origin) return false;
  const std::variant<Address, std::string> address = ParseAddress(uri);
  return std::holds_alternative<Address>(address) && std::get<Address>(address).Origin() == *allowed_origin;
}

bool OpensInBrowser(std::string_view uri) {
  const std::string_view scheme = SchemeOf(uri);
  return scheme == "http" || scheme == "https";
}

}  // namespace emberline::desktop
