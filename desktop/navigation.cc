#include "navigation.h"

namespace emberline::desktop {

bool AllowNavigation(const Url& address, const std::optional<std::string>& allowed_origin) {
  // The own page is served under its scheme only, never over http or https, so no host rule is needed.
  if (address.scheme == kAppScheme) return true;
  if (address.Href() == "about:blank") return true;
  return allowed_origin && address.Origin() == *allowed_origin;
}

bool OpensInBrowser(const Url& address) { return address.scheme == "http" || address.scheme == "https"; }

}  // namespace emberline::desktop
