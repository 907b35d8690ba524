#pragma once
// Just enough URL handling for signing and sending.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils/errors.h"

namespace agent::utils {

struct Url {
  std::string scheme;    // "http" or "https", lower case
  std::string host;      // as written in the URL, with ":port" when the URL names one
  std::string path;      // percent-decoded
  std::string rawQuery;  // after "?", before "#", undecoded
};

// Error for a missing scheme or host, bad percent escapes, or characters a URL cannot hold.
Result<Url> parseUrl(std::string_view url);

// Decodes "a=1&b=x%20y" into names and values in order ("+" is a blank).
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view rawQuery);

}  // namespace agent::utils
