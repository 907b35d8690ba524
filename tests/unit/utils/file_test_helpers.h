#pragma once
// Test helpers for the file utilities: a private temporary directory per test and a capture of
// what one logger writes.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace agent::testing_files {

namespace fs = std::filesystem;

// Collects what one logger writes while the capture lives, at every level.
class LogCapture {
 public:
  explicit LogCapture(spdlog::logger& lg)
      : logger_(lg), sink_(std::make_shared<Sink>()), level_(lg.level()) {
    logger_.sinks().push_back(sink_);
    logger_.set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    logger_.set_level(level_);
    auto& sinks = logger_.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  bool has(spdlog::level::level_enum lvl, const std::string& text) const {
    std::lock_guard lock(sink_->mu);
    for (const auto& [l, m] : sink_->lines) {
      if (l == lvl && m == text) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    for (const auto& [l, m] : sink_->lines) out += m + "\n";
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    std::mutex mu;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mu);
      lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("agent-files-test-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  std::string write(const std::string& rel, const std::string& content = "x\n") const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string mkdir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  static std::string readAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

}  // namespace agent::testing_files
