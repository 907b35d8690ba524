#pragma once
// Recognising the endpoint table's paths.
#include <string>
#include <string_view>

#include "cloudsim/types.h"

namespace cloudsim {

struct RouteMatch {
  Route route = Route::Unknown;
  std::string project, group, instance;
};

// The route of `method` + decoded `path`. Served files are not known here (see Sim::serveFile).
RouteMatch classify(std::string_view method, std::string_view path);

}  // namespace cloudsim
