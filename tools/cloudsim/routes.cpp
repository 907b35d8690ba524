/*
 * Maps a request's method and path to a route, and a route to its text name. classify() compares
 * GET paths whole, but cuts POST paths at their slashes and takes the project, group or instance
 * from fixed positions.
 */
#include "cloudsim/routes.h"

#include <vector>

namespace cloudsim {
namespace {

// Empty pieces are kept: "/a/b" gives "", "a" and "b", and a trailing slash adds an empty piece at
// the end, so the piece count alone tells "/a/" from "/a". The pieces are views into path and must
// not outlive it.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string_view routeName(Route r) {
  switch (r) {
    case Route::AgentStatus:
      return "agent-status";
    case Route::MetricData:
      return "metric-data";
    case Route::DetailedMetricData:
      return "detailed-metric-data";
    case Route::Events:
      return "events";
    case Route::ProcessInfo:
      return "process-info";
    case Route::Logs:
      return "logs";
    case Route::AssistantHeartbeat:
      return "assistant-heartbeat";
    case Route::TaskPull:
      return "task-pull";
    case Route::TaskReply:
      return "task-reply";
    case Route::MetaData:
      return "meta_data";
    case Route::SecurityKey:
      return "securitykey";
    case Route::File:
      return "file";
    case Route::Unknown:
      break;
  }
  return "unknown";
}

RouteMatch classify(std::string_view method, std::string_view path) {
  RouteMatch m;
  if (method == "GET") {
    // The whole path has to match, so a trailing slash already prevents it.
    if (path == "/openstack/latest/meta_data.json") m.route = Route::MetaData;
    if (path == "/openstack/latest/securitykey") m.route = Route::SecurityKey;
    return m;
  }
  if (method != "POST") return m;

  auto s = segments(path);
  // s[0] is the empty text before the leading slash; the project may never be empty.
  if (s.size() < 4 || !s[0].empty() || s[2].empty()) return m;
  m.project = std::string(s[2]);
  // Case matters: the log route uses a lower-case v, the others an upper-case one.
  if (s[1] == "V1.0") {
    if (s.size() == 4) {
      struct Leaf {
        std::string_view name;
        Route route;
      };
      static constexpr Leaf leaves[] = {
          {"agent-status", Route::AgentStatus},
          {"metric-data", Route::MetricData},
          {"detailed-metric-data", Route::DetailedMetricData},
          {"events", Route::Events},
          {"process-info", Route::ProcessInfo},
          {"heartbeat", Route::AssistantHeartbeat},
      };
      for (const auto& l : leaves)
        if (s[3] == l.name) m.route = l.route;
    } else if (s.size() == 5 && s[3] == "task" && s[4] == "reply") {
      m.route = Route::TaskReply;
    } else if (s.size() == 6 && s[3] == "task" && s[4] == "pull" && !s[5].empty()) {
      // "/V1.0/p1/task/pull/i-1" has six pieces, giving project p1 and instance i-1.
      m.route = Route::TaskPull;
      m.instance = std::string(s[5]);
    }
  } else if (s[1] == "v1.0" && s.size() == 6 && s[3] == "groups" && !s[4].empty() &&
             s[5] == "logs") {
    m.route = Route::Logs;
    m.group = std::string(s[4]);
  }
  // The project was stored before the rest of the path was checked, so it is taken back when no
  // route fitted.
  if (m.route == Route::Unknown) m.project.clear();
  return m;
}

}  // namespace cloudsim
