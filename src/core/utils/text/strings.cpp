#include "core/utils/text/strings.h"

#include "core/utils/text/utf8.h"

#include <charconv>

namespace agent::utils {
double Limit2Decimal(double number) {
  char buf[400];  // enough for any double in fixed notation with two decimals
  auto written = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::fixed, 2);
  if (written.ec != std::errc()) return number;
  double back = number;
  std::from_chars(buf, written.ptr, back);
  return back;
}

std::string SubStr(std::string_view str, std::size_t size) {
  if (str.size() <= size) return std::string(str);
  // Only a valid character that starts in the last three bytes before the cut can straddle it:
  // its lead byte cannot be the tail of another character.
  std::size_t cut = size;
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    std::size_t start = size - back;
    std::size_t len = utf8CharLength(str, start);
    if (len > 1) {
      if (start + len > size) cut = start;
      break;
    }
  }
  return std::string(str.substr(0, cut));
}

}  // namespace agent::utils
