#include "core/utils/text/strings.h"

#include "core/utils/text/utf8.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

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

std::string ConcatStr(std::string_view str1, std::string_view str2) {
  std::string out;
  out.reserve(str1.size() + str2.size());
  out.append(str1).append(str2);
  return out;
}

bool StrArrContainsStr(const std::vector<std::string>& strArr, std::string_view str) {
  return std::find(strArr.begin(), strArr.end(), str) != strArr.end();
}

std::vector<std::string> MergeStringArr(const std::vector<std::string>& oriArr,
                                        const std::vector<std::string>& destArr) {
  std::vector<std::string> out = destArr;
  std::unordered_set<std::string_view> seen(destArr.begin(), destArr.end());
  for (const std::string& s : oriArr) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

}  // namespace agent::utils
