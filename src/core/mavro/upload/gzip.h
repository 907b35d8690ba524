#pragma once
// Gzip (RFC 1952) at level 6 for the upload bodies. One compressor and one output buffer are kept
// for the life of the object and reused batch after batch, so compressing allocates nothing once
// the largest batch has been seen. Not thread-safe: one per sending task.
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/utils/text/errors.h"

struct libdeflate_compressor;

namespace agent::mavro::upload {

class GzipCompressor {
 public:
  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // The gzip member of `bytes`. The view points into the object's buffer and stays valid until
  // the next call. An error when the compressor could not be made or the compression failed.
  utils::Result<std::string_view> compress(std::string_view bytes);

 private:
  libdeflate_compressor* compressor_;
  std::unique_ptr<char[]> out_;
  std::size_t capacity_ = 0;
};

}  // namespace agent::mavro::upload
