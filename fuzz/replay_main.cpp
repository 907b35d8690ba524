// Runs fuzz targets over saved inputs, without libFuzzer:
//   fuzz_replay --list
//   fuzz_replay TARGET PATH...     every file under each PATH (directories recursively)
// Exit status 0 when every input ran; a crashing input ends the program (under the sanitizers
// with their report), which fails the test that ran it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fuzzing {
namespace {

std::map<std::string, Body>& targets() {
  static std::map<std::string, Body> all;
  return all;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool registerTarget(const char* name, Body body) {
  targets()[name] = body;
  return true;
}

}  // namespace fuzzing

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto& all = fuzzing::targets();
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& [name, body] : all) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s --list | TARGET PATH...\n", argv[0]);
    return 2;
  }
  auto target = all.find(argv[1]);
  if (target == all.end()) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    fs::path p = argv[i];
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "%s: no input under the given paths\n", argv[1]);
    return 1;
  }
  for (const auto& f : files) {
    auto bytes = fuzzing::readFile(f);
    target->second(bytes.data(), bytes.size());
  }
  std::printf("%s: %zu inputs ran\n", argv[1], files.size());
  return 0;
}
