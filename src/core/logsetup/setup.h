#pragma once
// Building the four loggers from one agent directory's "logs_config.xml". The process-wide
// loggers (loggers.h) are a thin layer over this, so it can be run against any folder.
#include <spdlog/logger.h>

#include <memory>
#include <ostream>

#include "core/logs/loggers.h"
#include "core/logsetup/logs_config.h"

namespace agent::logs {

// Builds common, kymo, mavro and assistant in that order. The first document that is rejected
// is reported on `err` as one line with a date and time prefix, and it and every logger after
// it are left unbuilt. Load failures go to the loader's output.
LoggerSet buildLoggers(ConfigLoader& loader, std::ostream& err);

// Builds the process-wide loggers from "logs_config.xml" beside the executable (the agent
// directory is known once platform::setArgv0 has run). Called once, at start-up, before any other
// thread exists; later calls do nothing. Load failures are printed on standard output, a rejected
// logger document on standard error.
void loadAppConfig();

}  // namespace agent::logs
