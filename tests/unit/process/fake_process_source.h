#pragma once
// Processes chosen by the test, for everything that reads the machine's processes through
// process::ProcessSource. Two scripted passes serve every sampler it makes: a first pass over
// all processes gives `firstPass`; one over chosen PIDs gives the entries of `firstPass` with
// those PIDs, in the order asked; the second pass gives, in the first pass's order, the entries
// of `secondPass` whose PIDs the first pass gave. The interval between passes is timed on the
// test's clock (a test can move it in `onSecond`, to make the second pass slow).
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process/process_source.h"

namespace processtest {

namespace process = agent::process;
using process::ProcessCmdline;
using process::ProcessStat;

template <typename T>
process::Result<T> err(const char* text) {
  return std::unexpected(std::string(text));
}

inline ProcessStat procStat(int pid, double cpuSeconds, std::int64_t created = 1000,
                            std::uint64_t rss = 0, std::string name = "job") {
  ProcessStat s;
  s.pid = pid;
  s.ppid = 1;
  s.name = std::move(name);
  s.cpuSeconds = cpuSeconds;
  s.rssBytes = rss;
  s.createTimeMs = created;
  return s;
}

class FakeProcessSource final : public process::ProcessSource {
 public:
  process::Result<std::size_t> total = err<std::size_t>("no count");
  std::map<int, process::Result<bool>> alive;   // a PID not in the map does not exist
  std::map<int, ProcessStat> stats;             // missing: unreadable
  std::map<int, std::string> names, cmdlineOf;  // missing: unreadable
  process::Result<std::vector<ProcessCmdline>> all = err<std::vector<ProcessCmdline>>("no list");
  process::Result<void> killResult;
  std::vector<int> killed;

  process::Result<std::vector<ProcessStat>> firstPass = std::vector<ProcessStat>{};
  process::Result<std::vector<ProcessStat>> secondPass = std::vector<ProcessStat>{};
  std::function<void()> onSecond;          // runs as a second pass starts
  std::vector<std::vector<int>> firstOfs;  // the PIDs of every first pass over chosen ones
  int seconds = 0;                         // second passes made

  process::Result<std::size_t> count() override { return total; }
  process::Result<bool> exists(int pid) override {
    auto it = alive.find(pid);
    return it == alive.end() ? process::Result<bool>(false) : it->second;
  }
  process::Result<ProcessStat> stat(int pid) override {
    auto it = stats.find(pid);
    if (it == stats.end()) return err<ProcessStat>("no such process");
    return it->second;
  }
  process::Result<std::string> name(int pid) override { return lookup(names, pid); }
  process::Result<std::string> cmdline(int pid) override { return lookup(cmdlineOf, pid); }
  process::Result<std::size_t> cmdlines(std::vector<ProcessCmdline>& out) override {
    if (!all) return std::unexpected(all.error());
    out = *all;
    return std::size_t{0};
  }
  process::Result<void> kill(int pid) override {
    killed.push_back(pid);
    return killResult;
  }
  std::unique_ptr<process::Sampler> sampler() override { return std::make_unique<Sampler>(*this); }

 private:
  static process::Result<std::string> lookup(const std::map<int, std::string>& m, int pid) {
    auto it = m.find(pid);
    if (it == m.end()) return err<std::string>("no such process");
    return it->second;
  }

  static const ProcessStat* find(const std::vector<ProcessStat>& pass, int pid) {
    auto it = std::find_if(pass.begin(), pass.end(), [&](const auto& p) { return p.pid == pid; });
    return it == pass.end() ? nullptr : &*it;
  }

  class Sampler final : public process::Sampler {
   public:
    explicit Sampler(FakeProcessSource& source) : s_(source) {}
    process::Result<std::size_t> first(std::vector<ProcessStat>& out) override {
      out.clear();
      pids_.clear();
      if (!s_.firstPass) return std::unexpected(s_.firstPass.error());
      out = *s_.firstPass;
      for (const auto& p : out) pids_.push_back(p.pid);
      return std::size_t{0};
    }
    process::Result<std::size_t> firstOf(const std::vector<int>& pids,
                                         std::vector<ProcessStat>& out) override {
      s_.firstOfs.push_back(pids);
      out.clear();
      pids_.clear();
      if (!s_.firstPass) return std::unexpected(s_.firstPass.error());
      std::size_t missing = 0;
      for (int pid : pids) {
        if (const auto* p = find(*s_.firstPass, pid)) {
          out.push_back(*p);
          pids_.push_back(pid);
        } else {
          ++missing;
        }
      }
      return missing;
    }
    process::Result<std::size_t> second(std::vector<ProcessStat>& out) override {
      ++s_.seconds;
      if (s_.onSecond) s_.onSecond();
      out.clear();
      auto pids = std::move(pids_);
      pids_.clear();
      if (!s_.secondPass) return std::unexpected(s_.secondPass.error());
      std::size_t ended = 0;
      for (int pid : pids) {
        if (const auto* p = find(*s_.secondPass, pid)) {
          out.push_back(*p);
        } else {
          ++ended;
        }
      }
      return ended;
    }

   private:
    FakeProcessSource& s_;
    std::vector<int> pids_;
  };
};

}  // namespace processtest
