#pragma once
// The four process-wide loggers. Until loadAppConfig() has built them from "logs_config.xml" they
// discard everything; a logger whose configuration fails keeps discarding. Messages use fmt's
// "{}" placeholders. Every logger may be used from any thread.
#include <spdlog/logger.h>

#include <memory>

namespace agent::logs {

spdlog::logger& logger();           // the "common" element
spdlog::logger& kymoLogger();       // the "kymo" element
spdlog::logger& mavroLogger();      // the "mavro" element
spdlog::logger& assistantLogger();  // the "assistant" element, or kymoLogger() when absent/empty

// A null member is a logger that was not built and keeps discarding.
struct LoggerSet {
  std::shared_ptr<spdlog::logger> common;
  std::shared_ptr<spdlog::logger> kymo;
  std::shared_ptr<spdlog::logger> mavro;
  std::shared_ptr<spdlog::logger> assistant;  // the kymo logger itself when "assistant" is empty
};

// Replaces the discarding loggers by the built members of `set`. Called once, at start-up,
// before any other thread exists (loadAppConfig); later calls do nothing.
void installLoggers(LoggerSet set);

// Flushes every logger (before an immediate exit).
void flushAll();

}  // namespace agent::logs
