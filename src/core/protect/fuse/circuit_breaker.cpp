/*
 * Measures the agent's own CPU and memory against two pairs of limits and ends the process through
 * the environment's exit when a trip calls for it. The loop and direct calls meet in one locked
 * check, which guards the hit list and the CPU baseline that link one check to the next. The trip
 * record is appended before the exit, since nothing runs after it. The hits live in memory alone,
 * so that file is what one run passes to the next: start-up counts its recent records to decide on
 * a sleep.
 */
#include "core/protect/fuse/circuit_breaker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/logs/loggers.h"
#include "core/protect/fuse/trip_record.h"
#include "core/runtime/ticker.h"
#include "core/utils/text/json_writer.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/processes.h"

namespace agent::protect::fuse {
namespace {

using namespace std::chrono;
using logs::kymoLogger;

// With one check a minute, the current hit and the two checks before it are 0, 60 and 120 seconds
// old, so 131 seconds cover all three and leave 11 for late ticks.
constexpr seconds FIRST_LEVEL_WINDOW{131};
constexpr minutes SLEEP_LOOK_BACK{12};

std::string stateText(const State& s) {
  return fmt::format("{{cpu: {:f}, memory: {}, time: {}}}", s.CPUPct, s.Memory,
                     recordTimeText(s.Time));
}

// Calls `line` with each line of the file (line feeds removed, empty lines skipped); a line
// longer than MAX_RECORD_LINE arrives cut to that length with `cut` set. Holds one line at most.
// False when the file cannot be read, with the reason in `error`.
template <typename LineFn>
bool forEachLine(const std::string& path, std::string& error, LineFn line) {
  // Cleared so that a nonzero value after a failed open comes from this open; the stream itself
  // gives no reason.
  errno = 0;
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) {
    error = errno != 0 ? std::error_code(errno, std::generic_category()).message()
                       : std::string("cannot open");
    return false;
  }
  std::string current;
  bool cut = false;
  char buf[8192];
  auto finish = [&] {
    if (!current.empty() || cut) line(std::string_view(current), cut);
    current.clear();
    cut = false;
  };
  // The last block is usually short, which puts the stream into a failed state although bytes
  // arrived; gcount() is what gets them handled.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    std::string_view chunk(buf, static_cast<std::size_t>(in.gcount()));
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      // Without a line feed `lf` is npos and the piece is the whole rest of the block; it waits in
      // `current` for the next block to complete the line.
      auto piece = chunk.substr(0, lf);
      // `current` never grows past MAX_RECORD_LINE, so this unsigned subtraction cannot wrap. With
      // 4000 bytes held, a piece of 200 adds 96 and marks the line as cut.
      std::size_t room = MAX_RECORD_LINE - current.size();
      if (piece.size() > room) cut = true;
      current.append(piece.substr(0, std::min(room, piece.size())));
      if (lf == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(lf + 1);
    }
  }
  if (in.bad()) {
    error = "read error";
    return false;
  }
  // Delivers a last line that has no line feed after it, as an interrupted write would leave it.
  finish();
  return true;
}

// The configured pair where set, else the defaults; user values are logged at info level,
// defaults at debug level. A CPU threshold of 0 or below counts as unset: any measurement would
// reach it, and the fuse would end the agent at its first check.
Thresholds chooseThresholds(double cpuPct, std::uint64_t memory, Thresholds defaults,
                            std::string_view cpuName, std::string_view memoryName) {
  Thresholds t = defaults;
  // CPU and memory are chosen separately: a configured CPU of 50 with memory 0 gives 50 and the
  // default memory limit.
  if (cpuPct > 0) {
    t.cpuPct = cpuPct;
    kymoLogger().info("{} is set to user defined value({:f})", cpuName, t.cpuPct);
  } else {
    kymoLogger().debug("{} is set to default value({:f})", cpuName, t.cpuPct);
  }
  if (memory != 0) {
    t.memory = memory;
    kymoLogger().info("{} is set to user defined value({})", memoryName, t.memory);
  } else {
    kymoLogger().debug("{} is set to default value({})", memoryName, t.memory);
  }
  return t;
}

}  // namespace

Environment processEnvironment(utils::GeneralConfigStore& general,
                               std::function<bool()> logsCollecting) {
  Environment env;
  // The store is captured by reference and must outlive the environment. It is asked anew at each
  // call, so the thresholds are not frozen at start-up.
  env.general = [&general] { return general.GetConfig(); };
  env.logsCollecting = std::move(logsCollecting);
  env.pid = platform::processId();
  env.usage = [pid = static_cast<int>(env.pid)]() -> platform::SysResult<OwnUsage> {
    auto s = platform::processStat(pid);
    if (!s) return std::unexpected(s.error());
    return OwnUsage{s->cpuSeconds, s->rssBytes};
  };
  env.exit = [](int status) {
    // Has to come first: once exitNow() is called, nothing is left to write out buffered log
    // lines.
    logs::flushAll();
    platform::exitNow(status);
  };
  return env;
}

CircuitBreaker::CircuitBreaker(std::string recordPath, const runtime::Clock& clock, Environment env)
    : path_(std::move(recordPath)), clock_(clock), env_(std::move(env)) {}

void CircuitBreaker::Start(std::stop_token stop) {
  auto ticker = clock_.ticker(clock_.duration(runtime::Wait::FuseCheckPeriod));
  while (ticker.wait(stop)) {
    kymoLogger().info("Circuit breaker checks fuse starts");
    // Run in line: a check is two reads about the agent's own process and, at most, one short
    // append; a task of its own would cost a thread a minute for that.
    checkTheFuse();
  }
}

// The configured switch wins, then running log collection turns the fuse off, and otherwise it is
// on. A switch set to false therefore disables nothing by itself; it leaves the decision to log
// collection. A null configuration or an unset function counts as false.
bool CircuitBreaker::isCBEnable() const {
  auto general = env_.general ? env_.general() : nullptr;
  if (general && general->MAVROCircuitBreakerEnable) {
    kymoLogger().info("Circuit breaker has been ENABLE since has been enable.");
    return true;
  }
  if (env_.logsCollecting && env_.logsCollecting()) {
    kymoLogger().info(
        "Circuit breaker has been DISABLE since MAVRO has been enable and the group of config is "
        "not empty.");
    return false;
  }
  kymoLogger().info("Circuit breaker has been ENABLE as default configuration.");
  return true;
}

Thresholds CircuitBreaker::get1stThreshold() const {
  auto general = env_.general ? env_.general() : nullptr;
  // A null configuration passes zeros, which chooseThresholds() takes as unset, so both defaults
  // apply.
  return chooseThresholds(general ? general->CPU1stPctThreshold : 0,
                          general ? general->Memory1stThreshold : 0, DEFAULT_FIRST,
                          "CPU1stPctThreshold", "Memory1stThreshold");
}

Thresholds CircuitBreaker::get2ndThreshold() const {
  auto general = env_.general ? env_.general() : nullptr;
  return chooseThresholds(general ? general->CPU2ndPctThreshold : 0,
                          general ? general->Memory2ndThreshold : 0, DEFAULT_SECOND,
                          "CPU2ndPctThreshold", "Memory2ndThreshold");
}

std::vector<State> CircuitBreaker::states() const {
  // The list is copied under the lock, so the caller can go through the result while checks
  // continue.
  std::lock_guard lock(mu_);
  return StateList;
}

void CircuitBreaker::checkTheFuse() {
  std::lock_guard lock(mu_);
  check();
}

// Needs `mu_` held, as it replaces the baseline. The first call has nothing to compare with and
// gives 0, so only memory can trip then. Later figures are averages since the previous successful
// measurement: 18 CPU seconds over 60 give 30. Checks that were disabled or could not read the
// usage leave the baseline alone and so lengthen the interval.
double CircuitBreaker::getCPUPercent(const OwnUsage& u) {
  // The interval comes from the monotonic clock: a wall clock stepped back (NTP, by hand, a
  // resumed VM) would shrink it and make the percentage jump.
  auto now = clock_.steadyNow();
  double pct = 0;
  if (baseline_) {
    double elapsed = duration<double>(now - baseline_->second).count();
    // Two measurements at the same clock reading would divide by zero, so they give 0; a CPU total
    // that went down gives 0 as well.
    if (elapsed > 0) pct = std::max(0.0, (u.cpuSeconds - baseline_->first) / elapsed * 100);
  }
  baseline_.emplace(u.cpuSeconds, now);
  return pct;
}

// Runs with `mu_` held by checkTheFuse(); the mutex is not recursive, so nothing called from here
// may lock it again, states() included.
void CircuitBreaker::check() {
  if (!isCBEnable()) {
    kymoLogger().info("Circuit breaker is disable, so just return.");
    return;
  }
  // One reading gives both figures, so the two can only fail together.
  auto usage = env_.usage();
  if (!usage) {
    kymoLogger().error("Get CPU percent failed and error is: {}", usage.error());
    kymoLogger().error("Get CPU pct failed, checkTheFuse return");
    return;
  }
  double cpu = getCPUPercent(*usage);
  kymoLogger().debug("Get CPU percent successfully and CPU percent is: {:f}", cpu);
  std::uint64_t memory = usage->memoryBytes;
  kymoLogger().debug("Get memory info successfully and memory info is: {}", memory);

  Thresholds first = get1stThreshold();
  Thresholds second = get2ndThreshold();
  // The higher pair is tested first, or a reading that meets both would merely be counted as a
  // hit. One figure is enough and equality counts: under the defaults, 12 % CPU with exactly 700
  // MiB trips here.
  if (cpu >= second.cpuPct || memory >= second.memory) {
    kymoLogger().warn(
        "Trip(2nd) occurs, cpu percent: {:f}(threshold: {:f}), memory: {}(threshold: {})", cpu,
        second.cpuPct, memory, second.memory);
    exec2ndTrip(cpu, memory, TRIP_SECOND_LEVEL);
    // Reached only when `exit` returns, as in tests; without it the same reading would go on to
    // the first-level test.
    return;
  }
  if (cpu >= first.cpuPct || memory >= first.memory) {
    kymoLogger().warn(
        "Trip(1st) occurs, cpu percent: {:f}(threshold: {:f}), memory: {}(threshold: {})", cpu,
        first.cpuPct, memory, first.memory);
    exec1stTrip(cpu, memory);
    return;
  }
  kymoLogger().info(
      "The fuse is ok, cpu percent: {:f}(threshold1: {:f}, threshold2: {:f}), memory: "
      "{}(threshold1: {}, threshold2: {})",
      cpu, first.cpuPct, second.cpuPct, memory, first.memory, second.memory);
}

void CircuitBreaker::exec1stTrip(double cpu, std::uint64_t memory) {
  // The count is looked at before old states are dropped: two hits followed by any number of
  // quiet checks still end the agent at the next hit.
  if (StateList.size() >= 2) {
    kymoLogger().warn("Trip(1st) has occurred 3 times, agent prepares to exit");
    // The two hits before this one were kept in memory only, so a run that never gets to a third
    // adds nothing to the file.
    appendFile(cpu, memory, TRIP_FIRST_LEVEL);
    programExit();
    return;
  }
  auto now = clock_.now();
  StateList.push_back(State{cpu, memory, now});
  kymoLogger().debug("Trip(1st) add State({}) and len is:{}", stateText(StateList.back()),
                     StateList.size());
  // The new hit is dated `now` and stays. Hits at 0 and 180 seconds leave only the later one; a
  // hit at 240 then makes two, and one at 300 ends the agent.
  delOutdatedState(now - FIRST_LEVEL_WINDOW);
}

void CircuitBreaker::exec2ndTrip(double cpu, std::uint64_t memory, int tripType) {
  appendFile(cpu, memory, tripType);
  programExit();
}

void CircuitBreaker::delOutdatedState(system_clock::time_point due) {
  std::erase_if(StateList, [&](const State& s) {
    // A hit exactly as old as the window is kept.
    if (s.Time >= due) return false;
    kymoLogger().debug("Delete state({}) and dutTime is:{}", stateText(s), recordTimeText(due));
    return true;
  });
}

// Failures are logged and not passed on, so a full disk costs the record but does not stop the
// exit that follows. That exit is then missing from the start-up count.
void CircuitBreaker::appendFile(double cpu, std::uint64_t memory, int tripType) const {
  Record r{recordTimeText(clock_.now()), env_.pid, cpu, memory, tripType};
  std::string line = marshalRecord(r);
  line += '\n';
  auto file = platform::WritableFile::open(path_, platform::OpenMode::Append, RECORD_PERM);
  if (!file) {
    kymoLogger().error("Open/Create {} failed and error is: {}", path_, file.error().message());
    return;
  }
  auto ec = file->writeAll(line);
  // Some file systems report a failed write only at close, so its result decides too; after a
  // failed write the first error is kept.
  if (!ec) ec = file->close();
  if (ec) {
    kymoLogger().error("Write record to circuit breaker file({}) failed, error is: {}", path_,
                       ec.message());
    return;
  }
  kymoLogger().info("Write record to circuit breaker file({}) successfully.", path_);
}

void CircuitBreaker::programExit() const {
  kymoLogger().warn("Agent will exit due to fuse protection");
  kymoLogger().flush();
  env_.exit(EXIT_STATUS);
}

// Damaged lines are logged and passed over. A record whose time cannot be read still shows that
// the file is not empty, but does not count towards the sleep. Both trip types count alike.
bool CircuitBreaker::IsSleepNeeded() const {
  std::error_code ec;
  // A failed existence check is not taken as absence: with `ec` set, control goes on to the read,
  // which logs its own reason.
  if (!std::filesystem::exists(platform::fsPath(path_), ec) && !ec) {
    kymoLogger().warn("Circuit breaker record file({}) does not exist", path_);
    return false;
  }
  auto since = clock_.now() - SLEEP_LOOK_BACK;
  std::size_t records = 0;
  int count = 0;
  std::string error;
  // Records are counted as they are read: the order does not change the count, and the file is
  // never held whole, however long it has grown.
  bool read = forEachLine(path_, error, [&](std::string_view line, bool cut) {
    auto r = cut ? utils::fail(fmt::format("line longer than {} bytes", MAX_RECORD_LINE))
                 : unmarshalRecord(line);
    if (!r) {
      kymoLogger().error("Unmarshal record failed, line is: {}, error is: {}",
                         utils::json::logSafe(line), r.error().message());
      return;
    }
    ++records;
    kymoLogger().debug("Read record({}) successfully", utils::json::logSafe(line));
    auto t = parseRecordTime(r->time);
    if (!t) {
      kymoLogger().error("Record time parse failed and error is: cannot parse \"{}\"",
                         utils::json::logSafe(r->time));
      return;
    }
    // The limit itself is outside: at 10:30:00 a record of 10:18:00 is not counted and one of
    // 10:18:01 is. Times ahead of the clock count as recent.
    if (*t > since) {
      ++count;
      kymoLogger().debug("Record({}) is within the last {} minutes", utils::json::logSafe(line),
                         SLEEP_LOOK_BACK.count());
    }
  });
  if (!read) {
    kymoLogger().error("Read circuit breaker file({}) failed and error is: {}", path_, error);
    // A read that breaks off midway may have counted some lines already; clearing both makes the
    // answer no sleep instead of one based on part of the file.
    records = 0;
    count = 0;
  }
  if (records == 0) {
    kymoLogger().warn("Circuit breaker record is empty");
    return false;
  }
  if (count >= SLEEP_CHECK_COUNT) {
    kymoLogger().warn("Record count({}) exceeds or equals to the SleepCheckCount({})", count,
                      SLEEP_CHECK_COUNT);
    return true;
  }
  kymoLogger().debug("Record count({}) LESS THAN SleepCheckCount({})", count, SLEEP_CHECK_COUNT);
  return false;
}

// Without the removal, a restart during the sleep could find the same three records still recent
// and begin the whole sleep again.
void CircuitBreaker::DelFile() const {
  std::error_code ec;
  auto p = platform::fsPath(path_);
  if (!std::filesystem::exists(p, ec) && !ec) {
    kymoLogger().warn("Circuit breaker file({}) does not exist", path_);
    return;
  }
  // remove() returns false without an error when the file vanished after the check above; that is
  // logged as a failure too, with a text of its own.
  if (!std::filesystem::remove(p, ec) || ec) {
    kymoLogger().error("Delete circuit breaker file({}) failed and error is: {}", path_,
                       ec ? ec.message() : std::string("not removed"));
    return;
  }
  kymoLogger().info("Delete circuit breaker file({}) successfully.", path_);
}

bool CircuitBreaker::Sleep(std::stop_token stop) const {
  kymoLogger().warn("Agent will sleep for {} seconds due to fuse protection.", SLEEP_SECONDS);
  // Flushed before the wait, so that the reason for the silence can be read during it.
  kymoLogger().flush();
  // The length comes from the clock's FuseStartupSleep setting; SLEEP_SECONDS is only printed
  // here, so the two must be kept in step.
  return clock_.sleep(stop, runtime::Wait::FuseStartupSleep);
}

}  // namespace agent::protect::fuse
