#pragma once
// The live page: a bounded history of recent requests with their decoded bodies, and the HTTP
// side of the page (its files and a small JSON API) under PAGE_PATH on the simulator's own port.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "cloudsim/controls.h"
#include "cloudsim/types.h"
#include "core/utils/text/json.h"

namespace httplib {
class Server;
}

namespace cloudsim {

// A path the agent never uses.
constexpr std::string_view PAGE_PATH = "/_sim/";
constexpr std::size_t HISTORY_SIZE = 200;

// The most recent requests as the page shows them; older ones are dropped.
class History {
 public:
  explicit History(std::size_t capacity = HISTORY_SIZE) : capacity_(capacity) {}
  void add(const Recorded& r, const std::string& note);
  // Entries with a sequence number above `after`, newest first.
  agent::utils::json::Json newerThan(std::uint64_t after) const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<agent::utils::json::Json> entries_;  // oldest first
};

// One history entry: {"seq","time_ms","method","target","endpoint","status","verdict","reason",
// "key","access_key","source_port","bytes","encoding","note","view"} (view: bodyview.h).
agent::utils::json::Json historyEntry(const Recorded& r, const std::string& note);

struct Viewer {
  History history;
  Controls controls;
};

// Serves the page and its API. Requests must name the simulator itself as Host (and as Origin
// when the browser sends one), and changes must come as JSON, so another site open in the same
// browser can neither read the traffic nor queue a command for the agent.
void installPage(httplib::Server& server, Viewer& viewer, std::function<int()> port);

}  // namespace cloudsim
