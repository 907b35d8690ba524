#pragma once
// The four process-wide loggers. Until loadAppConfig() has built them from "logs_config.xml" they
// discard everything; a logger whose configuration fails keeps discarding. Messages use fmt's
// "{}" placeholders. Every logger may be used from any thread.
#include <spdlog/logger.h>

namespace agent::logs {

spdlog::logger& logger();           // the "common" element
spdlog::logger& kymoLogger();       // the "kymo" element
spdlog::logger& mavroLogger();      // the "mavro" element
spdlog::logger& assistantLogger();  // the "assistant" element, or kymoLogger() when absent/empty

// Builds the loggers from "logs_config.xml" beside the executable (the agent directory is known
// once platform::setArgv0 has run). Called once, at start-up, before any other thread exists;
// later calls do nothing. Load failures are printed on standard output, a rejected logger
// document on standard error.
void loadAppConfig();

// Flushes every logger (before an immediate exit).
void flushAll();

}  // namespace agent::logs
