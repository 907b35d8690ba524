/*
 * Records a logger's messages by adding a sink of its own to that logger, and takes the sink out
 * again at the end. Logging threads append under the sink's mutex, and each query works on a copy
 * taken under the same mutex, so searching never holds up the loggers. The waiting calls repeat
 * such a query until it succeeds or time runs out.
 */
#include "support/log_capture.h"

#include <algorithm>

#include "support/wait.h"

namespace testsupport {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> entries() {
    // The mutex base_sink holds around sink_it_, so a copy never sees a half-added line.
    std::lock_guard lock(this->mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(this->mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with its mutex already held; locking it again here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view into the message being logged, so the text must be copied to
    // outlive this call.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture(spdlog::logger& logger)
    : logger_(logger), savedLevel_(logger.level()), sink_(std::make_shared<Sink>()) {
  // The sink joins those already there, so the logger's usual output goes on.
  logger_.sinks().push_back(sink_);
  logger_.set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_.sinks();
  // Compares pointers, so only this capture's sink goes and the others keep their order.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_.set_level(savedLevel_);
}

std::vector<LogLine> LogCapture::entries() const {
  return sink_->entries();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  // Moving is harmless: entries() returned a copy, and the sink keeps its own texts.
  for (auto& l : entries()) out.push_back(std::move(l.text));
  return out;
}

std::vector<std::string> LogCapture::at(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (auto& l : entries())
    if (l.level == level) out.push_back(std::move(l.text));
  return out;
}

bool LogCapture::has(const std::string& exact) const {
  auto all = lines();
  return std::find(all.begin(), all.end(), exact) != all.end();
}

bool LogCapture::has(spdlog::level::level_enum level, const std::string& exact) const {
  auto v = at(level);
  return std::find(v.begin(), v.end(), exact) != v.end();
}

std::size_t LogCapture::count(const std::string& part) const {
  auto all = lines();
  // Counts messages, not occurrences: "ab ab" adds one for "ab".
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

bool LogCapture::anyStartsWith(spdlog::level::level_enum level, const std::string& prefix) const {
  for (const auto& t : at(level))
    if (t.starts_with(prefix)) return true;
  return false;
}

bool LogCapture::waitFor(const std::string& part, std::chrono::milliseconds timeout) const {
  // A message logged before the call counts too; clear() first to wait for a new one.
  return waitUntil([&] { return contains(part); }, timeout);
}

bool LogCapture::waitFor(spdlog::level::level_enum level, const std::string& exact,
                         std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return has(level, exact); }, timeout);
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

void LogCapture::clear() {
  sink_->clear();
}

}  // namespace testsupport
