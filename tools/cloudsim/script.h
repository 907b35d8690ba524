#pragma once
// Scripted answers. Rules are tried in the order they were added; a rule applies when its match
// fits the request and it still has something to give: a queued reply (consumed, one per request)
// or a handler (kept until cleared). With no such rule the route's default answer applies.
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include "cloudsim/types.h"

namespace cloudsim {

class Script {
 public:
  void enqueue(const Match& m, Reply r);
  void handle(const Match& m, Handler h);
  void clear();

  // The scripted reply for `r`, consuming a queued one; nullopt when no rule has one.
  std::optional<Reply> next(const Recorded& r);

 private:
  struct Rule {
    Match match;
    std::optional<std::regex> re;
    std::deque<Reply> queue;
    Handler handler;
    bool fits(const Recorded& r) const;
  };
  Rule& ruleFor(const Match& m);

  std::mutex mutex_;
  std::vector<Rule> rules_;
};

}  // namespace cloudsim
