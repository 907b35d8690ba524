#pragma once
// Digests and MACs. Incremental MD5 and SHA-256 let callers digest a stream without holding it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace agent::platform {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Called once before the first TLS or digest use. Where the TLS library keeps a table of its error
// texts (OpenSSL: half a megabyte resident), it is left unloaded; its errors then read as codes
// ("error:0A000086:lib(20)::reason(134)"), which `openssl errstr 0A000086` spells out.
void initCrypto();

Md5Digest md5(std::string_view data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmacSha256(std::string_view key, std::string_view data);

// Incremental digests. finish() returns the digest of everything updated since the last
// finish() (or construction) and starts a new one.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(std::string_view data);
  Md5Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal of any byte sequence.
std::string toHex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string toHex(const std::array<std::uint8_t, N>& d) {
  return toHex(d.data(), N);
}

}  // namespace agent::platform
