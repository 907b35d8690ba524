#pragma once
// Linux-only helpers shared by the /proc readers of sysstats.cpp and processes.cpp.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysstats.h"

namespace agent::platform::procfs {

// A per-thread read buffer: /proc files are read whole with a few system calls and no
// allocation once the buffer has grown to the largest file read.
class ReadBuffer {
 public:
  // The file's content, at most `limit` bytes of it. The view stays valid until the next read
  // through this buffer.
  SysResult<std::string_view> read(const char* path, std::size_t limit = 1 << 20);

  // The errno of the last failed read.
  int lastErrno() const { return errno_; }

 private:
  std::vector<char> buf_;
  int errno_ = 0;
};

ReadBuffer& threadReadBuffer();

// "what: strerror(err)"
std::string osError(std::string_view what, int err);

// Clock ticks per second of the CPU times in /proc.
double ticksPerSecond();

}  // namespace agent::platform::procfs
