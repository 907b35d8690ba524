// The agent and an https endpoint whose certificate it must judge: the simulator behind a TLS
// front that holds a self-signed certificate made for the run. A server nobody trusts gets no
// request; the same server, its certificate among the trusted roots, gets them all. agent.exe
// runs under Wine (when AGENT_WINDOWS_BINARY names it), whose own TLS never checks a server: what
// is refused there is refused by the agent's own check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloudsim/sim.h"
#include "support/agent_home.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using testsupport::AgentFiles;
using testsupport::AgentHome;
namespace fs = std::filesystem;

namespace {

// A certificate and key for 127.0.0.1, made with the openssl program.
struct Certificate {
  fs::path cert, key, der;
  std::string sha1;  // upper-case hex, the name Windows stores it under
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

std::optional<Certificate> makeCertificate(const fs::path& dir) {
  Certificate c{dir / "server.pem", dir / "server.key", dir / "server.der", {}};
  const std::string made =
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
          "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:127.0.0.1 -addext "
          "extendedKeyUsage=serverAuth -keyout " +
          c.key.string() + " -out " + c.cert.string() + " 2>&1 && openssl x509 -in " +
          c.cert.string() + " -outform der -out " + c.der.string() + " && openssl x509 -in " +
          c.cert.string() + " -noout -fingerprint -sha1");
  const auto eq = made.rfind('=');
  if (eq == std::string::npos) return std::nullopt;
  for (char ch : made.substr(eq + 1))
    if (std::isxdigit(static_cast<unsigned char>(ch)))
      c.sha1 += static_cast<char>(std::toupper(ch));
  if (c.sha1.size() != 40) return std::nullopt;
  return c;
}

// Accepts TLS on 127.0.0.1 and passes the plain bytes on to the simulator, one connection at a
// time per thread; counts the connections it accepted.
class TlsFront {
 public:
  TlsFront(const Certificate& c, int backendPort) : backend_(backendPort) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = ctx_ && SSL_CTX_use_certificate_file(ctx_, c.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, c.key.c_str(), SSL_FILETYPE_PEM) == 1;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = ok_ && ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
          ::listen(listener_, 16) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TlsFront() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard lock(mu_);
      relays_.emplace_back([this, fd] { relay(fd); });
    }
  }
  void relay(int client) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    int server = -1;
    if (SSL_accept(ssl) == 1) {
      server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(backend_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        pump(ssl, client, server);
    }
    SSL_free(ssl);
    if (server >= 0) ::close(server);
    ::close(client);
  }
  // Both ways until either side ends; the polls wake every 100 ms to see a stop.
  void pump(SSL* ssl, int client, int server) {
    char buf[16384];
    while (!stop_) {
      if (SSL_pending(ssl) == 0) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0) return;
        if (fds[1].revents) {
          const ssize_t n = ::read(server, buf, sizeof buf);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) return;
        }
        if (!fds[0].revents) continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || ::write(server, buf, static_cast<std::size_t>(n)) != n) return;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  int backend_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// The metadata service stays plain http on the simulator; every endpoint goes through the front.
AgentFiles behind(const cloudsim::Sim& sim, const TlsFront& front) {
  AgentFiles f = AgentFiles::defaults(sim.baseUrl());
  f.kymo["Endpoint"] = front.baseUrl();
  f.mavro["Endpoint"] = front.baseUrl();
  f.assistant["Endpoint"] = front.baseUrl();
  return f;
}

bool toAnEndpoint(const cloudsim::Recorded& r) {
  return r.route != cloudsim::Route::MetaData && r.route != cloudsim::Route::SecurityKey;
}

// The certificate among the trusted roots of the Wine prefix the agent runs in, for the test's
// length. Wine's certutil stores nothing, so the entry is written as Windows keeps it: under the
// certificate's SHA-1, a blob of one property (32, the certificate) with its encoding (1, X.509)
// and length, then the DER bytes.
class TrustedInWine {
 public:
  explicit TrustedInWine(const Certificate& c)
      : key_("HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + c.sha1) {
    std::ifstream in(c.der, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string blob;
    auto word = [&blob](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    word(32);
    word(1);
    word(static_cast<std::uint32_t>(der.size()));
    blob += der;
    std::string hex;
    for (unsigned char ch : blob) {
      static constexpr char DIGITS[] = "0123456789ABCDEF";
      hex += DIGITS[ch >> 4];
      hex += DIGITS[ch & 15];
    }
    ok_ = std::system(("/usr/lib/wine/wine64 reg add '" + key_ + "' /v Blob /t REG_BINARY /d " +
                       hex + " /f >/dev/null 2>&1")
                          .c_str()) == 0;
  }
  ~TrustedInWine() {
    (void)std::system(
        ("/usr/lib/wine/wine64 reg delete '" + key_ + "' /f >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string key_;
  bool ok_ = false;
};

class TlsE2E : public testing::Test {
 protected:
  void SetUp() override {
    auto c = makeCertificate(dir_.path());
    ASSERT_TRUE(c) << "the openssl program could not make a certificate";
    cert_ = *c;
    ASSERT_TRUE(sim_.start());
    front_ = std::make_unique<TlsFront>(cert_, sim_.port());
    ASSERT_TRUE(front_->ok());
  }

  // The agent runs until it has opened `attempts` connections to the front; then no request may
  // have reached an endpoint.
  void expectRefused(AgentHome& home, int attempts) {
    ASSERT_TRUE(home.start({}, {{"AGENT_TIME_SCALE", "30"}}));
    ASSERT_TRUE(home.waitForOutput("Agent starts successfully.", 60s)) << home.output();
    ASSERT_TRUE(testsupport::waitUntil([&] { return front_->connections() >= attempts; }, 90s))
        << front_->connections() << " connections";
    EXPECT_TRUE(sim_.requests(toAnEndpoint).empty())
        << sim_.requests(toAnEndpoint).size() << " requests reached the endpoints";
  }

  testsupport::TempDir dir_;
  Certificate cert_;
  cloudsim::Sim sim_;
  std::unique_ptr<TlsFront> front_;
};

TEST_F(TlsE2E, TheAgentSendsNothingToAServerNobodyTrusts) {
  AgentHome home(behind(sim_, *front_));
  expectRefused(home, 3);
}

TEST_F(TlsE2E, TheAgentSendsToAServerItsCaFileTrusts) {
  GTEST_SKIP() << "the Linux agent has no CA-file setting: it trusts the system's roots only, "
                  "and a test must not add to those";
}

TEST_F(TlsE2E, AgentExeSendsNothingToAServerNobodyTrusts) {
  auto exe = testsupport::windowsAgentBinary();
  if (!exe) GTEST_SKIP() << "no Windows agent named by AGENT_WINDOWS_BINARY";
  AgentHome home(behind(sim_, *front_), *exe);
  expectRefused(home, 3);
  const std::string refusal =
      "Refused the server 127.0.0.1: its certificate is not trusted: its root is not trusted";
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return home.readFile("logs/kymo.log").find(refusal) != std::string::npos; }, 90s))
      << home.readFile("logs/kymo.log").substr(0, 4000);
  EXPECT_TRUE(sim_.requests(toAnEndpoint).empty());
}

TEST_F(TlsE2E, AgentExeSendsEverythingToAServerTheSystemTrusts) {
  auto exe = testsupport::windowsAgentBinary();
  if (!exe) GTEST_SKIP() << "no Windows agent named by AGENT_WINDOWS_BINARY";
  TrustedInWine trusted(cert_);
  ASSERT_TRUE(trusted.ok()) << "the certificate could not be added to the prefix's roots";
  AgentHome home(behind(sim_, *front_), *exe);
  ASSERT_TRUE(home.start({}, {{"AGENT_TIME_SCALE", "30"}}));
  ASSERT_TRUE(home.waitForOutput("Agent starts successfully.", 60s)) << home.output();
  for (auto route : {cloudsim::Route::AgentStatus, cloudsim::Route::MetricData,
                     cloudsim::Route::AssistantHeartbeat}) {
    auto got = sim_.waitFor(cloudsim::onRoute(route), 90s);
    ASSERT_TRUE(got) << cloudsim::routeName(route) << "\n" << home.readFile("logs/kymo.log");
    EXPECT_TRUE(got->verification.accepted()) << got->verification.reason;
  }
  EXPECT_EQ(home.readFile("logs/kymo.log").find("Refused the server"), std::string::npos);
}

}  // namespace
