#pragma once
// The API token of a data directory: the secret every client sends to its server. Stateless;
// thread-safe, and safe between processes: racing creators all end with one token.

#include <string>

namespace emberline::instance {

/// The token of the data directory, made when missing (server side): 64 lowercase hex digits from the
/// system's random source, in the file "token" (mode 0600) with a newline. The new file is written whole
/// under a private name and linked into place, so it never appears empty or half-written; a process that
/// loses the race reads the winner's token. An empty file, left by a crash of a writer that created the
/// file before writing it, is replaced. A file readable by group or others is set to 0600 first.
/// Throws base::Error: what ReadToken throws for a malformed file, "token file %s is readable by others
/// and cannot be fixed: %w", and file-system failures unchanged.
[[nodiscard]] std::string Token(const std::string& data_dir);

/// The existing token (client side and proxy mode): the file's text without surrounding white space, at
/// least 32 characters. Throws base::Error "token file %s is malformed" for shorter text and the read
/// failure unchanged (ErrNotExist when there is no token yet).
[[nodiscard]] std::string ReadToken(const std::string& data_dir);

}  // namespace emberline::instance
