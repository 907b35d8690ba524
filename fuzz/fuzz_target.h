#pragma once
// One fuzz target per file of fuzz/targets/, written once for two builds:
//
//   FUZZ_TARGET(general_config) {
//     (void)agent::utils::parseGeneralConfig(fuzzing::text(data, size));
//   }
//
// The fuzzing build (clang, libFuzzer) makes each file a program of its own whose input comes
// from libFuzzer. Every other build links all of them into one replay program, which runs a
// target over the files of its seed corpus and its regression inputs, so inputs that once
// crashed keep being checked by the normal test run.
// A target must accept any bytes: a crash, a hang, a leak or an allocation beyond the fuzzer's
// limit is a finding. It may not keep state between inputs that changes later outcomes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace fuzzing {

using Body = void (*)(const std::uint8_t* data, std::size_t size);

// Registers a target with the replay program; returns true.
bool registerTarget(const char* name, Body body);

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits an input into two texts at the first NUL byte (the second empty when there is none),
// for targets that take two inputs, such as a pattern and a text.
inline std::pair<std::string_view, std::string_view> split(const std::uint8_t* data,
                                                           std::size_t size) {
  std::string_view all = text(data, size);
  auto nul = all.find('\0');
  if (nul == std::string_view::npos) return {all, {}};
  return {all.substr(0, nul), all.substr(nul + 1)};
}

// A directory of this process for targets whose entry point reads or writes files:
// <temp>/fuzz-<name>-<pid>, created by the constructor and removed by the destructor. A target
// keeps one in a function-local static, so it is made once and gone when the program exits.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("fuzz-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path() const { return path_.string(); }

  // Replaces the file `name` in the directory with `content`.
  void write(const std::string& name, std::string_view content) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace fuzzing

#ifdef AGENT_LIBFUZZER
#define FUZZ_TARGET(name)                                                             \
  static void fuzzBody(const std::uint8_t* data, std::size_t size);                   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    fuzzBody(data, size);                                                             \
    return 0;                                                                         \
  }                                                                                   \
  static void fuzzBody(const std::uint8_t* data, std::size_t size)
#else
#define FUZZ_TARGET(name)                                                                         \
  static void fuzzBody(const std::uint8_t* data, std::size_t size);                               \
  [[maybe_unused]] static const bool fuzzRegistered = ::fuzzing::registerTarget(#name, fuzzBody); \
  static void fuzzBody(const std::uint8_t* data, std::size_t size)
#endif
