#pragma once
// Fixtures shared by the metrics-service tests: a temporary agent directory, a capture of
// kymoLogger's messages, and a deadline wait.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/loggers.h"
#include "platform/process.h"

namespace kymotest {

using namespace std::chrono_literals;

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A fresh directory that the agent takes as its own (argv[0] points into it) for the test's
// lifetime; configuration files are written into it.
class TempAgentDir {
 public:
  TempAgentDir() : savedArgv0_(agent::platform::argv0()) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("kymo-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    agent::platform::setArgv0((dir_ / "agent").string().c_str());
  }
  ~TempAgentDir() {
    agent::platform::setArgv0(savedArgv0_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempAgentDir(const TempAgentDir&) = delete;
  TempAgentDir& operator=(const TempAgentDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  void write(const std::string& name, const std::string& text) const {
    // Written beside and renamed, so a loader polling the file never reads half of it.
    auto tmp = dir_ / (name + ".partial");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::filesystem::rename(tmp, dir_ / name);
  }
  void remove(const std::string& name) const { std::filesystem::remove(dir_ / name); }

 private:
  std::string savedArgv0_;
  std::filesystem::path dir_;
};

// Collects kymoLogger's messages (all levels) while alive. Create it before the threads that log
// and destroy it after they are joined: the logger's sink list is not guarded.
class LogCapture {
 public:
  LogCapture() : logger_(agent::logs::kymoLogger()), savedLevel_(logger_.level()) {
    sink_ = std::make_shared<Sink>();
    logger_.sinks().push_back(sink_);
    logger_.set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_.set_level(savedLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }

  // Messages that contain `part`.
  std::size_t count(const std::string& part) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  bool contains(const std::string& part) const { return count(part) > 0; }
  bool has(const std::string& exact) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), exact) != all.end();
  }
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout = 10s) const {
    return waitUntil([&] { return contains(part); }, timeout);
  }

  // All messages, one a line, for failure output.
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(this->mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  spdlog::logger& logger_;
  spdlog::level::level_enum savedLevel_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kymotest
