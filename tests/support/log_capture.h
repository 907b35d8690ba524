#pragma once
// What one logger writes while a capture lives, at every level (the logger is set to debug for
// that time). Create it before the threads that log and destroy it after they are joined: a
// logger's sink list is not guarded.
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logs/loggers.h"

namespace testsupport {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& logger = agent::logs::kymoLogger());
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> entries() const;
  std::vector<std::string> lines() const;                              // texts, in order
  std::vector<std::string> at(spdlog::level::level_enum level) const;  // texts at `level`

  bool has(const std::string& exact) const;
  bool has(spdlog::level::level_enum level, const std::string& exact) const;
  bool contains(const std::string& part) const { return count(part) > 0; }
  std::size_t count(const std::string& part) const;  // messages containing `part`
  bool anyStartsWith(spdlog::level::level_enum level, const std::string& prefix) const;

  // Wait until a message containing `part` (or equal to `exact` at `level`) has been written.
  bool waitFor(const std::string& part,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitFor(spdlog::level::level_enum level, const std::string& exact,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::string dump() const;  // every message, one a line, for failure output
  void clear();

 private:
  class Sink;
  spdlog::logger& logger_;
  spdlog::level::level_enum savedLevel_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
