#include "platform/crypto.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace agent::platform {
namespace {

// Fetched once: handing EVP_md5() or EVP_sha256() to a digest call makes OpenSSL 3 look the
// algorithm up (and allocate) on every call, and the metrics name every series by an MD5.
const EVP_MD* md5Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* sha256Md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One digest context per thread, reused call after call.
EVP_MD_CTX* threadCtx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view a, std::string_view b = {}) {
  std::array<std::uint8_t, N> out{};
  EVP_MD_CTX* ctx = threadCtx();
  unsigned int len = 0;
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return out;
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

}  // namespace

void initCrypto() {
  // The first call decides: a later default initialisation (libcurl's) no longer loads the texts.
  // The system configuration is still read, so its policies (protocols, ciphers) hold.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                   nullptr);
}

Md5Digest md5(std::string_view data) {
  return digest<16>(md5Md(), data);
}
Sha256Digest sha256(std::string_view data) {
  return digest<32>(sha256Md(), data);
}

Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
  // RFC 2104 over the reused SHA-256 context: OpenSSL's one-shot HMAC() fetches the MAC and
  // builds three contexts on every call, and every signed request makes several.
  constexpr std::size_t BLOCK = 64;
  std::array<char, BLOCK> k{};
  if (key.size() > BLOCK) {
    const Sha256Digest hashed = sha256(key);
    std::copy(hashed.begin(), hashed.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<char, BLOCK> pad{};
  for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = static_cast<char>(k[i] ^ 0x36);
  const Sha256Digest inner = digest<32>(sha256Md(), std::string_view(pad.data(), BLOCK), data);
  for (std::size_t i = 0; i < BLOCK; ++i) pad[i] = static_cast<char>(k[i] ^ 0x5c);
  return digest<32>(sha256Md(), std::string_view(pad.data(), BLOCK),
                    std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size()));
}

struct Md5Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5Stream::Md5Stream() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex2(impl_->ctx, md5Md(), nullptr);
}
Md5Stream::~Md5Stream() = default;

void Md5Stream::update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Md5Digest Md5Stream::finish() {
  Md5Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  EVP_DigestInit_ex2(impl_->ctx, md5Md(), nullptr);  // as the Windows build: ready for the next
  return out;
}

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex2(impl_->ctx, sha256Md(), nullptr);
}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  EVP_DigestInit_ex2(impl_->ctx, sha256Md(), nullptr);
  return out;
}

}  // namespace agent::platform
