/*
 * Keeps the scripted rules and picks the answer for a request. Replies and handlers added under an
 * equal match share one rule, which keeps the place of its first use, and a rule's queued replies
 * go out before its handler is asked.
 */
#include "cloudsim/script.h"

namespace cloudsim {

bool Script::Rule::fits(const Recorded& r) const {
  switch (match.kind) {
    case Match::Kind::Exact:
      return r.path == match.text;
    case Match::Kind::Prefix:
      return r.path.starts_with(match.text);
    case Match::Kind::Regex:
      return re && std::regex_search(r.path, *re);
    case Match::Kind::OfRoute:
      return r.route == match.route;
  }
  return false;
}

// The caller must hold mutex_ and finish with the reference before releasing it, since a later
// push_back can move the rules.
Script::Rule& Script::ruleFor(const Match& m) {
  for (auto& rule : rules_)
    if (rule.match.kind == m.kind && rule.match.text == m.text && rule.match.route == m.route)
      return rule;
  Rule rule;
  rule.match = m;
  // Compiled before the push, so a throw leaves rules_ unchanged.
  if (m.kind == Match::Kind::Regex) rule.re.emplace(m.text);  // throws on a bad pattern
  rules_.push_back(std::move(rule));
  return rules_.back();
}

void Script::enqueue(const Match& m, Reply r) {
  std::lock_guard lock(mutex_);
  ruleFor(m).queue.push_back(std::move(r));
}

void Script::handle(const Match& m, Handler h) {
  std::lock_guard lock(mutex_);
  ruleFor(m).handler = std::move(h);
}

void Script::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::optional<Reply> Script::next(const Recorded& r) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    for (auto& rule : rules_) {
      if (!rule.fits(r)) continue;
      if (!rule.queue.empty()) {
        Reply reply = std::move(rule.queue.front());
        rule.queue.pop_front();
        return reply;
      }
      if (rule.handler) {
        // Copied, so a clear() during the call cannot destroy it.
        handler = rule.handler;
        break;
      }
    }
  }
  // Outside the lock, so a handler may script further answers.
  if (handler) return handler(r);
  return std::nullopt;
}

}  // namespace cloudsim
