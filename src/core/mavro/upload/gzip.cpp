#include "core/mavro/upload/gzip.h"

#include <libdeflate.h>

namespace agent::mavro::upload {

namespace {
constexpr int LEVEL = 6;
}

GzipCompressor::GzipCompressor() : compressor_(libdeflate_alloc_compressor(LEVEL)) {}

GzipCompressor::~GzipCompressor() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

utils::Result<std::string_view> GzipCompressor::compress(std::string_view bytes) {
  if (compressor_ == nullptr) return utils::fail("cannot allocate the gzip compressor");
  const std::size_t bound = libdeflate_gzip_compress_bound(compressor_, bytes.size());
  // Only grows: shrinking and growing again would zero-fill the buffer on every batch.
  if (out_.size() < bound) out_.resize(bound);
  const std::size_t n =
      libdeflate_gzip_compress(compressor_, bytes.data(), bytes.size(), out_.data(), out_.size());
  if (n == 0) return utils::fail("gzip output exceeds its bound");
  return std::string_view(out_.data(), n);
}

}  // namespace agent::mavro::upload
