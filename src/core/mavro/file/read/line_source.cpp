/*
 * Cuts a stream into lines by searching a fixed buffer for line feeds. A line may span several
 * refills, so each turn of the loop handles one piece of it.
 */
#include "core/mavro/file/read/line_source.h"

#include <algorithm>
#include <cstring>

namespace agent::mavro::file {

bool LineSource::refill() {
  pos_ = 0;
  end_ = 0;
  in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  end_ = static_cast<std::size_t>(in_.gcount());
  return end_ > 0;
}

LineSource::Line LineSource::next(std::string& out, std::size_t keep) {
  // Bytes already in the string count: with 10 there and a keep of 5, the limit is 15. The inner
  // minimum stops a huge keep from overflowing the sum.
  const std::size_t limit = out.size() + std::min(keep, out.max_size() - out.size());
  std::uint64_t length = 0;
  for (;;) {
    if (pos_ == end_ && !refill()) return {in_.bad() ? End::Error : End::Eof, length};
    const char* start = buf_.data() + pos_;
    const std::size_t avail = end_ - pos_;
    const void* lf = std::memchr(start, '\n', avail);
    const std::size_t piece =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    const std::size_t take = std::min(piece, limit - out.size());
    if (take > 0) {
      // Grow towards the limit only, so a long line never makes the string much larger than
      // what the caller asked to keep.
      if (out.size() + take > out.capacity()) {
        out.reserve(std::min(limit, std::max(out.size() + take, 2 * out.capacity())));
      }
      out.append(start, take);
    }
    // Moves by the whole piece, not by what was copied, so bytes over the limit are still passed
    // and counted.
    pos_ += piece;
    length += piece;
    if (lf) return {End::Line, length};
  }
}

}  // namespace agent::mavro::file
