#pragma once
// An input stream over a C runtime file descriptor it owns: what each system's openForReading
// hands back once it has opened and checked the file its own way.
#include <ext/stdio_filebuf.h>

#include <istream>

namespace agent::platform {

class FdStream : public std::istream {
 public:
  explicit FdStream(int fd) : std::istream(nullptr), buf_(fd, std::ios::in | std::ios::binary) {
    rdbuf(&buf_);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;  // closes the descriptor
};

}  // namespace agent::platform
