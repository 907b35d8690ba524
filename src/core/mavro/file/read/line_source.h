#pragma once
// Lines of a stream, read through one fixed buffer, with at most a caller-chosen number of bytes
// of each line kept: a line of any length passes through in bounded memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

namespace agent::mavro::file {

class LineSource {
 public:
  static constexpr std::size_t BUFFER_SIZE = 4096;

  enum class End {
    Line,   // a whole line, its line feed included
    Eof,    // the stream ended; `length` counts the bytes after the last line feed
    Error,  // the stream failed; `length` counts the bytes of the unfinished line
  };
  struct Line {
    End end;
    std::uint64_t length;  // every byte of the line seen, kept or not
  };

  // Reads from the stream's current position; the stream must outlive the source.
  explicit LineSource(std::istream& in) : in_(in) {}

  // Appends to `out` the first `keep` bytes (or fewer) of the next line and reads past the rest of
  // it. Bytes pass through unchanged (NUL, "\r", invalid UTF-8). At Eof or Error `out` may have
  // received bytes of the unfinished line; every further call returns the same end, length 0.
  Line next(std::string& out, std::size_t keep);

 private:
  bool refill();  // false at the end of the stream or on an error

  std::istream& in_;
  std::array<char, BUFFER_SIZE> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace agent::mavro::file
