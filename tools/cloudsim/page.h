#pragma once
// The live page's files, compiled into the simulator so it needs nothing from outside.
#include <string_view>

namespace cloudsim {

extern const std::string_view PAGE_HTML;
extern const std::string_view PAGE_CSS;
extern const std::string_view PAGE_JS;
extern const std::string_view PAGE_ICON;

}  // namespace cloudsim
