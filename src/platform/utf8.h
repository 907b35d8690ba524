#pragma once
// Cutting UTF-8 text to a byte budget without splitting a character: for command lines the
// system hands back and for server answers kept in reports.
#include <cstddef>
#include <string_view>

namespace agent::platform {

// The length of the longest prefix of `s` that holds whole UTF-8 characters and at most `max`
// bytes.
inline std::size_t utf8Prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  // Back off over continuation bytes to the start of the character that was cut.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace agent::platform
