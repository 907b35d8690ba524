// The agent's own check of a TLS server's chain and name, on a certificate made for the test:
// refused while no trusted root issued it, and, with it as the only trusted root, accepted for
// the names it carries and refused for any other.
#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/windows/server_chain.h"

namespace {

// Self-signed, for "agent.test" and 127.0.0.1, server authentication, valid until 2126.
constexpr char CERTIFICATE[] = R"(
-----BEGIN CERTIFICATE-----
MIIBtjCCAVugAwIBAgIUJyU2lR+H6wP9BYPB0gAD028lCeEwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKYWdlbnQudGVzdDAgFw0yNjEyMTgxMDU3NTdaGA8yMTI2MTEy
NDEwNTc1N1owFTETMBEGA1UEAwwKYWdlbnQudGVzdDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABC+MWzjx6wOq/JQMD+bXtVSj8iIOkKnCw/vIgmTREHpgdlSc9ATy
wFmk+8NTL0LJIeT0gC9xhe9/VSPorB10uoCjgYYwgYMwHQYDVR0OBBYEFIJo0hOn
8s+K/ICoLVLRMUBhqdUDMB8GA1UdIwQYMBaAFIJo0hOn8s+K/ICoLVLRMUBhqdUD
MA8GA1UdEwEB/wQFMAMBAf8wGwYDVR0RBBQwEoIKYWdlbnQudGVzdIcEfwAAATAT
BgNVHSUEDDAKBggrBgEFBQcDATAKBggqhkjOPQQDAgNJADBGAiEAyh+L/Quv92iE
Ecl6lVICFpFZdVrbbvecxLzajMklI3MCIQDZkeZqC3PPjiyY3IWTw6NkXSIxwrUo
Fgf/DN4IOYXx6Q==
-----END CERTIFICATE-----
)";

class ServerChainWin : public testing::Test {
 protected:
  void SetUp() override {
    DWORD size = 0;
    ASSERT_TRUE(::CryptStringToBinaryA(CERTIFICATE, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                       nullptr, nullptr));
    der_.resize(size);
    ASSERT_TRUE(::CryptStringToBinaryA(CERTIFICATE, 0, CRYPT_STRING_BASE64HEADER, der_.data(),
                                       &size, nullptr, nullptr));
    cert_ = ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), size);
    ASSERT_TRUE(cert_);
  }
  void TearDown() override {
    if (engine_) ::CertFreeCertificateChainEngine(engine_);
    if (roots_) ::CertCloseStore(roots_, 0);
    if (cert_) ::CertFreeCertificateContext(cert_);
  }

  // A chain engine that trusts this certificate and nothing else. The configuration ends where
  // Windows 7's did, the last form Wine accepts.
  HCERTCHAINENGINE trustingIt() {
    roots_ = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    EXPECT_TRUE(::CertAddCertificateContextToStore(roots_, cert_, CERT_STORE_ADD_ALWAYS, nullptr));
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots_;
    EXPECT_TRUE(::CertCreateCertificateChainEngine(&config, &engine_));
    return engine_;
  }

  std::vector<BYTE> der_;
  PCCERT_CONTEXT cert_ = nullptr;
  HCERTSTORE roots_ = nullptr;
  HCERTCHAINENGINE engine_ = nullptr;
};

TEST_F(ServerChainWin, AServerNoTrustedRootIssuedIsRefused) {
  const auto why = agent::platform::windows::untrustedChain(cert_, nullptr, L"agent.test");
  ASSERT_TRUE(why) << "a self-signed certificate outside the system's roots";
  EXPECT_FALSE(why->empty());
}

TEST_F(ServerChainWin, ATrustedServerMustCarryTheHostName) {
  HCERTCHAINENGINE engine = trustingIt();
  ASSERT_TRUE(engine);
  using agent::platform::windows::untrustedChain;
  for (const wchar_t* host : {L"agent.test", L"AGENT.test"}) {
    const auto why = untrustedChain(cert_, nullptr, host, engine);
    EXPECT_FALSE(why) << *why;
  }
  for (const wchar_t* host : {L"other.test", L"sub.agent.test", L"agent.test.evil", L"10.0.0.1"}) {
    const auto why = untrustedChain(cert_, nullptr, host, engine);
    EXPECT_TRUE(why) << "accepted for a name it does not carry";
  }
}

}  // namespace
