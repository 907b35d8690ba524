#pragma once
// UTF-8 decoding shared by the JSON writer, SubStr and the file-name glob.
#include <cstddef>
#include <string_view>

namespace agent::utils {

// Length of the valid UTF-8 character starting at s[i] (1 to 4), or 0 when none starts there
// (a stray byte, a truncated or overlong sequence, a surrogate, a value above U+10FFFF). When
// valid and `codePoint` is given, the character is stored there.
inline std::size_t utf8CharLength(std::string_view s, std::size_t i,
                                  char32_t* codePoint = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (codePoint) *codePoint = cp;
  return len;
}

}  // namespace agent::utils
