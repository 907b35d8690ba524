#pragma once
// Test helpers for the file utilities: a private temporary directory per test, and the shared
// capture of what one logger writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::testing_files {

namespace fs = std::filesystem;

using testsupport::LogCapture;

// A private temporary folder per test.
class TempDir : public testing::Test {
 protected:
  // In the system's own form ("\\" between folders on Windows), as the listing returns paths.
  std::string path(const std::string& rel) const {
    return (root_ / fs::path(rel).make_preferred()).string();
  }
  std::string write(const std::string& rel, const std::string& content = "x\n") const {
    return dir_.write(rel, content);
  }
  std::string mkdir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  static std::string readAll(const std::string& p) { return testsupport::readText(p); }

  testsupport::TempDir dir_{"files"};
  const fs::path& root_ = dir_.path();
};

}  // namespace agent::testing_files
