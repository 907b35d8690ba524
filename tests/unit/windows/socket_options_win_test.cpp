// Binding a chosen local port on Windows: a port whose connection waits out TIME_WAIT can be
// bound again, a port held by a live socket cannot.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/socket_options.h"

namespace platform = agent::platform;

namespace {

class SocketOptionsWin : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    int len = sizeof server_;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&server_), &len), 0);
  }
  void TearDown() override {
    ::closesocket(listener_);
    ::WSACleanup();
  }

  static sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // A client socket prepared as the HTTP client prepares it, then bound to `port`; the bind's
  // Winsock error, 0 on success.
  static int bindClient(SOCKET s, unsigned short port) {
    EXPECT_TRUE(platform::allowTimeWaitPortReuse(static_cast<std::intptr_t>(s)));
    sockaddr_in a = loopback(port);
    return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : ::WSAGetLastError();
  }

  SOCKET listener_ = INVALID_SOCKET;
  sockaddr_in server_{};
};

TEST_F(SocketOptionsWin, LivePortsRefuseAndTimeWaitPortsAllowTheBind) {
  SOCKET first = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(bindClient(first, 0), 0);
  sockaddr_in mine{};
  int len = sizeof mine;
  ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const unsigned short port = ntohs(mine.sin_port);
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&server_), sizeof server_), 0);
  SOCKET accepted = ::accept(listener_, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);

  SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(bindClient(second, port), WSAEADDRINUSE) << "the port is held by a live socket";
  ::closesocket(second);

  // The client closes first, so its end of the connection enters TIME_WAIT.
  ::closesocket(first);
  char byte;
  EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0);
  ::closesocket(accepted);

  SOCKET third = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(bindClient(third, port), 0) << "the port only waits out TIME_WAIT";
  ::closesocket(third);
}

TEST_F(SocketOptionsWin, ANonSocketIsReported) {
  EXPECT_FALSE(platform::allowTimeWaitPortReuse(static_cast<std::intptr_t>(INVALID_SOCKET)));
}

}  // namespace
