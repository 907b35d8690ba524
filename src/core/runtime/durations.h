#pragma once
// Every period, tick, sleep, retry wait and window the agent sets for itself, in one table.
// All of them are divided by the environment variable AGENT_TIME_SCALE (a factor >= 1, default 1)
// so tests and demos can run the agent's minute rhythm in seconds. HTTP limits, data-age windows,
// times written on the wire and server-sent timeouts are not in this table and never scaled.
#include <chrono>

namespace agent::runtime {

enum class Wait {
  SignalPoll,                // 3 s turns of the signal task
  GeneralConfigRetry,        // first load of conf.json
  GeneralConfigReloadRetry,  // reload of conf.json by the heartbeat producer
  KymoConfigRetry,
  MavroConfigRetry,
  AssistantConfigRetry,
  HeartbeatPeriod,
  InstanceIdRefresh,
  CollectStartDelay,
  CollectPeriod,
  DetailCollectPeriod,
  ProcessSampleWindow,  // one process's CPU percent is measured over this
  ProcessSampleLimit,   // a per-process sample later than this is dropped
  TopProcessPeriod,
  TopProcessMeasure,
  PluginMinPeriod,
  LogFileTick,
  EventLogTick,
  LogSendRetry,      // the first four resends of a log batch
  LogSendRetryLong,  // every later resend
  LogSendPause,
  LogRefusalBackoff,  // after a batch's first refusal for its content; doubled at each next one
  LogQuietPeriod,     // a log file unchanged this long is finished: its last record is whole
  RecordPrunePeriod,  // states of files gone are dropped from the collection record at most this
                      // often
  AssistantHeartbeatPeriod,
  AssistantPullPeriod,
  AssistantReplyPeriod,
  FuseCheckPeriod,
  FuseStartupSleep,
  SingleInstanceWait,
};

// The scaled duration of `w`.
std::chrono::milliseconds duration(Wait w);

// Scales any other duration the agent sets for itself (e.g. a plug-in period after its floor).
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// The factor in force (read once from AGENT_TIME_SCALE).
double timeScale();

}  // namespace agent::runtime
