#pragma once
// Building the four loggers from one agent directory's "logs_config.xml". The process-wide
// loggers (loggers.h) are a thin layer over this, so it can be run against any folder.
#include <spdlog/logger.h>

#include <memory>
#include <ostream>

#include "core/logs/logs_config.h"

namespace agent::logs {

// A null member is a logger that was not built and keeps discarding.
struct LoggerSet {
  std::shared_ptr<spdlog::logger> common;
  std::shared_ptr<spdlog::logger> kymo;
  std::shared_ptr<spdlog::logger> mavro;
  std::shared_ptr<spdlog::logger> assistant;  // the kymo logger itself when "assistant" is empty
};

// Builds common, kymo, mavro and assistant in that order. The first document that is rejected
// is reported on `err` as one line with a date and time prefix, and it and every logger after
// it are left unbuilt. Load failures go to the loader's output.
LoggerSet buildLoggers(ConfigLoader& loader, std::ostream& err);

}  // namespace agent::logs
