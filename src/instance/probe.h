#pragma once
// Recognising a live server of this user: the health probe of a port and the look-up of a data
// directory's server through its port file. Stateless; thread-safe; never throws.

#include <cstdint>
#include <string>

#include "base/context.h"

namespace emberline::instance {

/// The server name a health reply must carry.
inline constexpr std::string_view kServerName = "emberline";

/// What a probe found. Every field but `found` is empty or zero when nothing was found.
struct Running {
  uint16_t port = 0;
  std::string base_url;  // BaseURL(port)
  std::string version;   // as the server reported it
  bool found = false;
};

/// Asks the server on the loopback port for GET "api/health", within 2 s and the context's own deadline,
/// following no redirect. Found only when the listener on the port belongs to this user (OwnListener over
/// `proc_root`, checked before anything is sent), the status is 200 and the body is a JSON object whose
/// "name" is exactly kServerName. Any other outcome, a cancelled context included, is "not found".
[[nodiscard]] Running Probe(const base::Context& ctx, uint16_t port, const std::string& proc_root = "/proc");

/// Probe of the port named by the data directory's port file; nothing is found when that cannot be read.
[[nodiscard]] Running FindRunning(const base::Context& ctx, const std::string& data_dir,
                                  const std::string& proc_root = "/proc");

}  // namespace emberline::instance
