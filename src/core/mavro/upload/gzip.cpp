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
  // Only grows. Left uninitialised: the bound is the size of the input, the output a fraction
  // of it, and pages never written are never made resident.
  if (capacity_ < bound) {
    out_ = std::make_unique_for_overwrite<char[]>(bound);
    capacity_ = bound;
  }
  const std::size_t n =
      libdeflate_gzip_compress(compressor_, bytes.data(), bytes.size(), out_.get(), capacity_);
  if (n == 0) return utils::fail("gzip output exceeds its bound");
  return std::string_view(out_.get(), n);
}

}  // namespace agent::mavro::upload
