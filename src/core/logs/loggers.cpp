/*
 * Keeps the process's four loggers in one static object. Each starts with a null sink, so the
 * accessors have something to return before set-up; installLoggers then swaps in the built ones a
 * single time. The accessors take no lock, so the swap must be over before other threads log.
 */
#include "core/logs/loggers.h"

#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <mutex>
#include <vector>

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
  // The discarding loggers that were replaced. Kept alive because a reference taken before the
  // loggers were built must not dangle.
  std::vector<std::shared_ptr<spdlog::logger>> retired;
};

// Created on first use, so logging from another static object's constructor also finds it built.
Loggers& loggers() {
  static Loggers l;
  return l;
}

void install(std::shared_ptr<spdlog::logger>& slot, std::shared_ptr<spdlog::logger> built,
             Loggers& l) {
  if (!built) return;
  l.retired.push_back(std::move(slot));
  slot = std::move(built);
}

}  // namespace

spdlog::logger& logger() {
  return *loggers().common;
}
spdlog::logger& kymoLogger() {
  return *loggers().kymo;
}
spdlog::logger& mavroLogger() {
  return *loggers().mavro;
}
spdlog::logger& assistantLogger() {
  return *loggers().assistant;
}

void installLoggers(LoggerSet set) {
  static std::once_flag once;
  std::call_once(once, [&set] {
    Loggers& l = loggers();
    install(l.common, std::move(set.common), l);
    install(l.kymo, std::move(set.kymo), l);
    install(l.mavro, std::move(set.mavro), l);
    install(l.assistant, std::move(set.assistant), l);
  });
}

void flushAll() {
  auto& l = loggers();
  // When assistant shares the kymo logger, that one is flushed twice, which does no harm.
  for (auto* lg : {l.common.get(), l.kymo.get(), l.mavro.get(), l.assistant.get()}) lg->flush();
}

}  // namespace agent::logs
