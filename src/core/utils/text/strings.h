#pragma once
// Small value and text helpers.
#include <cstddef>
#include <string>
#include <string_view>

namespace agent::utils {

// `number` rounded to two decimals the way printing it with two decimals does: from its exact
// binary value, so 1.005 (stored as 1.00499...) gives 1 and 2.345678 gives 2.35.
double Limit2Decimal(double number);

// The longest prefix of `str` made of whole UTF-8 characters with at most `size` bytes; `str`
// itself when it fits. A byte that starts no valid character counts as one character.
std::string SubStr(std::string_view str, std::size_t size);

}  // namespace agent::utils
