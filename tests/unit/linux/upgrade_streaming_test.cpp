// The package download streams to the disk, shown against a raw POSIX server that holds back the
// second half of the body until the first half is on the disk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/upgrade/upgrade.h"
#include "platform/crypto.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string md5Hex(const std::string& s) {
  return agent::platform::toHex(agent::platform::md5(s));
}

// True once a file in `dir` holds at least `bytes`.
bool someFileHolds(const std::string& dir, std::uintmax_t bytes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec) && e.file_size(ec) >= bytes) return true;
  }
  return false;
}

// Serves one GET of `body` on 127.0.0.1: the first half at once, the second half only once
// `released()` holds (or after 5 seconds), so a test can look at the client mid-transfer.
class TwoHalvesServer {
 public:
  TwoHalvesServer(std::string body, std::function<bool()> released)
      : body_(std::move(body)), released_(std::move(released)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serveOne(); });
  }
  ~TwoHalvesServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Whether released() held before the second half was sent.
  bool releasedMidway() const { return releasedMidway_; }

 private:
  void serveOne() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t half = body_.size() / 2;
    sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                   "\r\nConnection: close\r\n\r\n" + body_.substr(0, half));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!released_() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    releasedMidway_ = released_();
    sendAll(c, body_.substr(half));
    ::close(c);
  }
  static void sendAll(int c, std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string body_;
  std::function<bool()> released_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> releasedMidway_{false};
  std::jthread thread_;
};

// A package is written to the disk as it arrives, not held in memory until the transfer ends.
TEST(UpgradeStreaming, PackageReachesTheDiskWhileItDownloads) {
  testsupport::TempDir home("upgrade");
  testsupport::TestContext ctx(home.str());
  agent::upgrade::Upgrader upgrader(home.str(), ctx->http);
  const std::string tmp = home.str() + "/.tmp";
  const std::string pkg = std::string(2 << 20, 'a') + std::string(2 << 20, 'b');
  TwoHalvesServer server(pkg, [&tmp] { return someFileHolds(tmp, 1 << 20); });
  auto r = upgrader.Download(server.url("/p/agent-big.zip"), "1.1.6", md5Hex(pkg));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(server.releasedMidway()) << "nothing reached the disk before the transfer ended";
  EXPECT_EQ(testsupport::readText(tmp + "/agent-big.zip"), pkg);
  for (const auto& entry : fs::directory_iterator(tmp))
    EXPECT_TRUE(entry.path().filename() == "info" || entry.path().filename() == "agent-big.zip")
        << "left behind: " << entry.path();
}

}  // namespace
