#pragma once
// Just enough URL handling for signing and sending.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils/text/errors.h"

namespace agent::utils {

struct Url {
  std::string scheme;       // "http" or "https", lower case
  std::string host;         // as written in the URL, with ":port" when the URL names one
  std::string path;         // percent-decoded
  std::string escapedPath;  // as it goes on the wire: `path` re-encoded where the text needs it
  std::string rawQuery;     // after "?", before "#", undecoded
};

// Error for a missing scheme or host, bad percent escapes, control characters, or user
// information ("user:pw@host", which is never sent; the error text leaves it out). A blank or
// another character a URL cannot carry as is is accepted in the path and query: it is
// percent-encoded on the wire, which decodes to the same path and query, so the signature over
// the decoded form still matches.
Result<Url> parseUrl(std::string_view url);

// The URL as sent: scheme, host, escapedPath and the query with the same encoding; no fragment.
std::string requestUrl(const Url& url);

// Appends `b` as "%XY" (upper-case hex digits), the one escape form of the wire and the signature.
inline void appendPercentEncoded(std::string& out, unsigned char b) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(HEX[b >> 4]);
  out.push_back(HEX[b & 0x0f]);
}

// The host of `url` without its port or brackets, in lower case; empty when `url` is unusable.
std::string hostNameOf(std::string_view url);
// 127.0.0.0/8, ::1 or "localhost".
bool isLoopbackHost(std::string_view host);

// Logs one warning, the first time a given URL is seen in this process, when `url` is plain
// http to a host other than loopback: what goes there and comes back is neither private nor
// authenticated. `what` names the endpoint ("metrics", "log", ...).
void warnIfPlainHttp(std::string_view what, std::string_view url);

// Decodes "a=1&b=x%20y" into names and values in order ("+" is a blank).
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view rawQuery);

}  // namespace agent::utils
