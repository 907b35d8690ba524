// HTTPS is built into the agent's own libcurl and verifies the peer: a server whose certificate no
// trusted root signed is refused, and nothing is sent to it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/utils/net/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// A fresh RSA key and a certificate for 127.0.0.1 signed by that key alone, as PEM files.
bool writeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  FILE* c = std::fopen(certPath.c_str(), "w");
  FILE* k = std::fopen(keyPath.c_str(), "w");
  const bool ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert.get()) == 1 &&
                  PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c != nullptr) std::fclose(c);
  if (k != nullptr) std::fclose(k);
  return ok;
}

}  // namespace

TEST(HttpsVerify, AnUntrustedCertificateIsRefused) {
  testsupport::TempDir dir("https");
  const std::string cert = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  ASSERT_TRUE(writeSelfSigned(cert, key));
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> served{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("hello", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop([&] { server.listen_after_bind(); });
  const bool ready = testsupport::waitUntil([&] { return server.is_running(); });

  agent::utils::HttpClient client;
  auto body = ready ? client.HTTPGet("https://127.0.0.1:" + std::to_string(port) + "/")
                    : agent::utils::Result<std::string>("");
  server.stop();
  loop.join();
  ASSERT_TRUE(ready);
  ASSERT_FALSE(body.has_value());
  // Not "protocol not supported": TLS was tried and the peer's certificate failed.
  EXPECT_NE(body.error().message().find("certificate"), std::string::npos)
      << body.error().message();
  EXPECT_EQ(served.load(), 0);
}
