/*
 * Binds the process interface to the running machine by forwarding to the platform layer and
 * handing its results back unchanged. The shared source holds no data; what has to survive between
 * the two passes of a measurement lives in a sampler, made anew for each request, whose first pass
 * must come before its second.
 */
#include "core/process/process_source.h"

#include "core/runtime/ticker.h"

namespace agent::process {
namespace {

class SystemSampler final : public Sampler {
 public:
  Result<std::size_t> first(std::vector<ProcessStat>& out) override { return sampler_.first(out); }
  Result<std::size_t> firstOf(const std::vector<int>& pids,
                              std::vector<ProcessStat>& out) override {
    return sampler_.firstOf(pids, out);
  }
  Result<std::size_t> second(std::vector<ProcessStat>& out) override {
    return sampler_.second(out);
  }

 private:
  // Carries the processes of the first pass over to the second, so both passes have to be made on
  // the same object.
  platform::ProcessSampler sampler_;
};

// Stateless: the platform readers keep their buffers per thread.
class SystemProcessSource final : public ProcessSource {
 public:
  Result<std::size_t> count() override { return platform::processCount(); }
  Result<bool> exists(int pid) override { return platform::processExists(pid); }
  Result<ProcessStat> stat(int pid) override { return platform::processStat(pid); }
  Result<std::string> name(int pid) override { return platform::processName(pid); }
  Result<std::string> cmdline(int pid) override { return platform::processCmdline(pid); }
  Result<std::size_t> cmdlines(std::vector<ProcessCmdline>& out) override {
    return platform::processCmdlines(out);
  }
  Result<void> kill(int pid) override { return platform::killProcess(pid); }
  std::unique_ptr<Sampler> sampler() override { return std::make_unique<SystemSampler>(); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait(std::stop_token stop, std::chrono::milliseconds d) override {
    return runtime::systemClock().sleepFor(stop, d);
  }
};

}  // namespace

ProcessSource& systemProcessSource() {
  // Built at the first call; the language makes simultaneous first callers wait for that one
  // construction.
  static SystemProcessSource source;
  return source;
}

}  // namespace agent::process
