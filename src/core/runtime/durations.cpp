/*
 * Holds the table of the agent's own waits and shortens them by one common factor. A lookup takes
 * the plain value from the table and divides it by the factor, which is read from the environment
 * on first use and then stays fixed for the life of the process.
 */
#include "core/runtime/durations.h"

#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace agent::runtime {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

milliseconds unscaled(Wait w) {
  switch (w) {
    case Wait::SignalPoll:
      return 3s;
    case Wait::GeneralConfigRetry:
      return 5s;
    case Wait::GeneralConfigReloadRetry:
      return 10s;
    case Wait::KymoConfigRetry:
      return 10s;
    case Wait::MavroConfigRetry:
      return 10s;
    case Wait::AssistantConfigRetry:
      return 10s;
    case Wait::HeartbeatPeriod:
      return 60s;
    case Wait::InstanceIdRefresh:
      return 60s;
    case Wait::CollectStartDelay:
      return 5s;
    case Wait::CollectPeriod:
      return 60s;
    case Wait::DetailCollectPeriod:
      return 10s;
    case Wait::ProcessSampleWindow:
      return 1s;
    case Wait::ProcessSampleLimit:
      return 3s;
    case Wait::TopProcessPeriod:
      return 300s;
    case Wait::TopProcessMeasure:
      return 60s;
    case Wait::PluginMinPeriod:
      return 60s;
    case Wait::LogFileTick:
      return 1s;
    case Wait::EventLogTick:
      return 60s;
    case Wait::LogSendRetry:
      return 200ms;
    case Wait::LogSendRetryLong:
      return 30s;
    case Wait::LogSendPause:
      return 600s;
    case Wait::LogRefusalBackoff:
      return 2s;
    case Wait::LogQuietPeriod:
      return 5s;
    case Wait::RecordPrunePeriod:
      return 60s;
    case Wait::AssistantHeartbeatPeriod:
      return 60s;
    case Wait::AssistantPullPeriod:
      return 10s;
    case Wait::AssistantReplyPeriod:
      return 5s;
    case Wait::FuseCheckPeriod:
      return 60s;
    case Wait::FuseStartupSleep:
      return 1200s;
    case Wait::SingleInstanceWait:
      return 60s;
  }
  // Reached only by a value outside the enumeration, as the switch names every member.
  return 60s;
}

double readScale() {
  auto text = platform::getEnv("AGENT_TIME_SCALE");
  if (!text || text->empty()) return 1.0;
  char* end = nullptr;
  double v = std::strtod(text->c_str(), &end);
  // Anything but a whole number text from 1 to 1e6, fractions included, falls back to 1: "2.5" is
  // taken, while "60x", "0.5" and "abc" are not. The negated comparison also turns away NaN, which
  // a plain v < 1.0 would let through.
  if (end == text->c_str() || *end != '\0' || !(v >= 1.0) || v > 1e6) return 1.0;
  return v;
}

}  // namespace

double timeScale() {
  static const double scale = readScale();
  return scale;
}

milliseconds scaled(milliseconds d) {
  double s = timeScale();
  if (s == 1.0) return d;
  auto v = static_cast<milliseconds::rep>(static_cast<double>(d.count()) / s);
  // The division drops the fraction, so a short wait could become 0 and turn a periodic loop into
  // a busy one; it is raised to 1 ms instead. At a factor of 1000, 10 s becomes 10 ms and 200 ms
  // becomes 1 ms, while a wait of 0 stays 0.
  return milliseconds(v > 0 || d.count() == 0 ? v : 1);
}

milliseconds duration(Wait w) {
  return scaled(unscaled(w));
}

}  // namespace agent::runtime
