#pragma once
// Standard HTTP serving of one file's bytes: its media type, conditional requests against its
// modification time, byte ranges (one range, or several as a multipart answer) and HEAD; and the choice
// of a stored compressed copy by Accept-Encoding. No entity tag is generated. Pure functions; thread-safe.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/time.h"

namespace emberline::api {

/// A copy of a file's bytes in a content coding ("br", "gzip"), made when the program was built.
struct Encoding {
  std::string_view coding;
  std::string_view data;
};

/// The copy to send for an Accept-Encoding value: the acceptable coding with the highest weight, ties
/// going to the earlier copy; none (send the bytes as they are) when the header is absent or accepts
/// none of them. Codings match without regard to case, "x-gzip" stands for "gzip", "*" for any coding
/// the header does not name, and a weight of 0 refuses a coding.
[[nodiscard]] const Encoding* ChooseEncoding(std::string_view accept_encoding,
                                             std::span<const Encoding> copies);

/// Whether the request is a GET or a HEAD, the only methods files are served to.
[[nodiscard]] bool IsGetOrHead(const Request& req);
/// The media type for a file name's extension (matched in lower case), or empty when it has none known.
[[nodiscard]] std::string TypeByExtension(std::string_view name);
/// The media type guessed from the first bytes: HTML, XML, PDF, the common images, plain text, or else
/// "application/octet-stream".
[[nodiscard]] std::string SniffContentType(std::string_view data);
/// Whether a Content-Type value names HTML ("text/html" with or without parameters, any case).
[[nodiscard]] bool IsHtmlType(std::string_view content_type);

/// Parses an HTTP date (IMF-fixdate, RFC 850 or asctime form); a zero Time when it is none of them.
[[nodiscard]] base::Time ParseHttpDate(std::string_view text);
/// The IMF-fixdate form, "Mon, 02 Jan 2006 15:04:05 GMT".
[[nodiscard]] std::string FormatHttpDate(const base::Time& t);

/// Answers the request with the content into `res` (the body is kept for HEAD too: the server sends a
/// HEAD answer's headers only), whose headers the caller may have set already
/// (cache and security headers stay; "Content-Type" is set here when the caller left it unset). An
/// unset modification time or the Unix epoch means none: no "Last-Modified" and no date conditions.
/// `coding` names the content coding `content` is in ("br", "gzip"); only an answer that carries the
/// content (200, 206) says so in "Content-Encoding".
void ServeContent(const Request& req, Response& res, std::string_view name, const base::Time& mod_time,
                  std::string_view content, std::string_view coding = {});
/// As ServeContent, but where the answer's body is the content or one part of it (200, or 206 for one
/// range), that part is given back instead of being copied into `res`, whose body is then empty and whose
/// "Content-Length" is the part's size: for content that outlives the writing of the answer. Nothing is
/// given back when the body is in `res` (an error, 304, several ranges).
[[nodiscard]] std::optional<std::string_view> ServeContentInPlace(const Request& req, Response& res,
                                                                  std::string_view name,
                                                                  const base::Time& mod_time,
                                                                  std::string_view content,
                                                                  std::string_view coding = {});

/// A plain-text error answer: the message and a line feed, "text/plain; charset=utf-8" and nosniff.
void PlainError(Response& res, http::status status, std::string_view message);

}  // namespace emberline::api
