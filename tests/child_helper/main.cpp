// A small program the child-process tests start instead of a shell, so one suite states the same
// contract on every system. Each argument is one step, done in order:
//   out:TEXT / err:TEXT      writes TEXT ("\n" and "\0" decoded) to the stream
//   fill-out:N:LINE / fill-err:N:LINE
//                            writes N bytes of LINE repeated (with a line feed after each)
//   env:PREFIX               writes each environment entry that starts with PREFIX, a line each,
//                            as the system handed them (a duplicate shows)
//   list                     writes the names in the working directory, a line each, sorted
//   stdin                    reads standard input to its end and writes "stdin N" (bytes read)
//   sleep:MS                 sleeps
//   spawn:FILE               starts a copy of this program that sleeps 600 s holding the output
//                            streams, and writes its id to FILE
//   exit:N                   ends with status N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::string decode(std::string_view text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '0')) {
      s.push_back(text[++i] == 'n' ? '\n' : '\0');
    } else {
      s.push_back(text[i]);
    }
  }
  return s;
}

void write(FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

void fill(FILE* stream, std::string_view spec) {
  const auto colon = spec.find(':');
  const std::size_t total = std::stoul(std::string(spec.substr(0, colon)));
  const std::string line = std::string(spec.substr(colon + 1)) + "\n";
  std::string block;
  while (block.size() < 65536) block += line;
  for (std::size_t left = total; left > 0;) {
    // Each write starts where the pattern left off, so the stream is the pattern throughout.
    const std::size_t offset = (total - left) % line.size();
    const std::size_t n = std::min(left, block.size() - offset);
    std::fwrite(block.data() + offset, 1, n, stream);
    left -= n;
  }
  std::fflush(stream);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
#ifdef _WIN32
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    std::string narrow;
    for (const wchar_t* c = p; *c; ++c) narrow.push_back(static_cast<char>(*c));  // ASCII names
    out.push_back(narrow);
  }
  ::FreeEnvironmentStringsW(block);
#else
  for (char** p = environ; p && *p; ++p) out.emplace_back(*p);
#endif
  return out;
}

int spawnSleeper(const char* self, const std::string& pidFile) {
#ifdef _WIN32
  std::wstring cmd = L"\"";
  for (const char* c = self; *c; ++c) cmd.push_back(static_cast<wchar_t>(*c));
  cmd += L"\" sleep:600000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return 0;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  const int pid = static_cast<int>(pi.dwProcessId);
#else
  char arg0[] = "child_helper";
  char arg1[] = "sleep:600000";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) return 0;
  const int pid = child;
#endif
  std::ofstream(pidFile) << pid << "\n";
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes as written: no carriage returns added.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    const auto colon = step.find(':');
    const std::string_view verb = step.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? "" : step.substr(colon + 1);
    if (verb == "out") {
      write(stdout, decode(arg));
    } else if (verb == "err") {
      write(stderr, decode(arg));
    } else if (verb == "fill-out") {
      fill(stdout, arg);
    } else if (verb == "fill-err") {
      fill(stderr, arg);
    } else if (verb == "env") {
      for (const auto& e : environment()) {
        if (e.starts_with(arg)) write(stdout, e + "\n");
      }
    } else if (verb == "list") {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator("."))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      for (const auto& n : names) write(stdout, n + "\n");
    } else if (verb == "stdin") {
      std::size_t n = 0;
      char buf[4096];
      for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, stdin)) > 0;) n += got;
      write(stdout, "stdin " + std::to_string(n) + "\n");
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(std::string(arg))));
    } else if (verb == "spawn") {
      if (spawnSleeper(argv[0], std::string(arg)) == 0) return 125;
    } else if (verb == "exit") {
      return std::atoi(std::string(arg).c_str());
    } else {
      std::fprintf(stderr, "child_helper: unknown step %s\n", argv[i]);
      return 126;
    }
  }
  return 0;
}
