#include "core/logs/loggers.h"

#include <spdlog/sinks/null_sink.h>

#include <memory>

namespace agent::logs {
namespace {

std::shared_ptr<spdlog::logger> discarding(const char* name) {
  return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
}

struct Loggers {
  std::shared_ptr<spdlog::logger> common = discarding("common");
  std::shared_ptr<spdlog::logger> kymo = discarding("kymo");
  std::shared_ptr<spdlog::logger> mavro = discarding("mavro");
  std::shared_ptr<spdlog::logger> assistant = discarding("assistant");
};

Loggers& loggers() {
  static Loggers l;
  return l;
}

}  // namespace

spdlog::logger& logger() { return *loggers().common; }
spdlog::logger& kymoLogger() { return *loggers().kymo; }
spdlog::logger& mavroLogger() { return *loggers().mavro; }
spdlog::logger& assistantLogger() { return *loggers().assistant; }

void loadAppConfig() {}

void flushAll() {
  auto& l = loggers();
  for (auto* lg : {l.common.get(), l.kymo.get(), l.mavro.get(), l.assistant.get()}) lg->flush();
}

}  // namespace agent::logs
