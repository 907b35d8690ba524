// The system-independent part of platform/crypto.h.
#include "platform/crypto.h"

namespace agent::platform {

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, two characters per byte: 0xA7 becomes "a7", and 0x05 keeps its zero as
    // "05".
    s[2 * i] = kHex[data[i] >> 4];
    s[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return s;
}

}  // namespace agent::platform
