#include "platform/crypto.h"

#include <windows.h>
// bcrypt.h needs the NTSTATUS of windows.h first.
#include <bcrypt.h>

#include <algorithm>

namespace agent::platform {
namespace {

// Algorithm handles are costly to open and safe to share between threads (only hash handles are
// not), so each is opened once for the life of the process.
class Algorithm {
 public:
  Algorithm(const wchar_t* id, ULONG flags) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, id, nullptr, flags)))
      handle_ = nullptr;
  }
  ~Algorithm() {
    if (handle_) ::BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

BCRYPT_ALG_HANDLE md5Algorithm() {
  static const Algorithm alg(BCRYPT_MD5_ALGORITHM, 0);
  return alg.get();
}
BCRYPT_ALG_HANDLE sha256Algorithm() {
  static const Algorithm alg(BCRYPT_SHA256_ALGORITHM, 0);
  return alg.get();
}
BCRYPT_ALG_HANDLE hmacSha256Algorithm() {
  static const Algorithm alg(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return alg.get();
}

// BCrypt counts bytes in ULONG; larger inputs go in pieces.
bool hashData(BCRYPT_HASH_HANDLE h, std::string_view data) {
  constexpr std::size_t kChunk = 1u << 30;
  do {
    const std::size_t n = std::min(data.size(), kChunk);
    auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(h, p, static_cast<ULONG>(n), 0))) return false;
    data.remove_prefix(n);
  } while (!data.empty());
  return true;
}

// The hash object's memory is left to BCrypt (a null buffer), which every supported Windows does.
BCRYPT_HASH_HANDLE newHash(BCRYPT_ALG_HANDLE alg, std::string_view key = {}) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!alg) return nullptr;
  auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (!BCRYPT_SUCCESS(
          ::BCryptCreateHash(alg, &h, nullptr, 0, k, static_cast<ULONG>(key.size()), 0)))
    return nullptr;
  return h;
}

// The headers give digests no error path; a failure (only possible with a broken system
// provider) yields zeros, which can never match a real digest.
template <std::size_t N>
std::array<std::uint8_t, N> finishHash(BCRYPT_HASH_HANDLE h) {
  std::array<std::uint8_t, N> out{};
  if (!h) return out;
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(h, out.data(), static_cast<ULONG>(N), 0))) out.fill(0);
  ::BCryptDestroyHash(h);
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(BCRYPT_ALG_HANDLE alg, std::string_view data,
                                   std::string_view key = {}) {
  BCRYPT_HASH_HANDLE h = newHash(alg, key);
  if (h && !hashData(h, data)) {
    ::BCryptDestroyHash(h);
    return {};
  }
  return finishHash<N>(h);
}

}  // namespace

void initCrypto() {}  // CNG and Schannel keep no such table in the process

Md5Digest md5(std::string_view data) {
  return digest<16>(md5Algorithm(), data);
}
Sha256Digest sha256(std::string_view data) {
  return digest<32>(sha256Algorithm(), data);
}

Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
  // BCrypt takes keys of any length and hashes long ones down itself, as HMAC prescribes.
  return digest<32>(hmacSha256Algorithm(), data, key);
}

struct Md5Stream::Impl {
  BCRYPT_HASH_HANDLE hash = newHash(md5Algorithm());
  bool failed = false;
  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Md5Stream::Md5Stream() : impl_(std::make_unique<Impl>()) {}
Md5Stream::~Md5Stream() = default;

void Md5Stream::update(std::string_view data) {
  if (!impl_->hash || impl_->failed) return;
  if (!hashData(impl_->hash, data)) impl_->failed = true;
}

Md5Digest Md5Stream::finish() {
  BCRYPT_HASH_HANDLE h = impl_->hash;
  const bool failed = impl_->failed || !h;
  // A finished BCrypt hash cannot take more data; start afresh so the object stays usable.
  impl_->hash = newHash(md5Algorithm());
  impl_->failed = false;
  Md5Digest out = finishHash<16>(h);
  if (failed) out.fill(0);
  return out;
}

struct Sha256Stream::Impl {
  BCRYPT_HASH_HANDLE hash = newHash(sha256Algorithm());
  bool failed = false;
  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view data) {
  if (!impl_->hash || impl_->failed) return;
  if (!hashData(impl_->hash, data)) impl_->failed = true;
}

Sha256Digest Sha256Stream::finish() {
  BCRYPT_HASH_HANDLE h = impl_->hash;
  const bool failed = impl_->failed || !h;
  impl_->hash = newHash(sha256Algorithm());
  impl_->failed = false;
  Sha256Digest out = finishHash<32>(h);
  if (failed) out.fill(0);
  return out;
}

}  // namespace agent::platform
