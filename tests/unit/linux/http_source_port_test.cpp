// The exact source port: a request whose only allowed port is taken fails instead of taking
// another one. Holds the port with a raw POSIX socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloudsim/sim.h"
#include "core/utils/net/http_client.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

using cloudsim::Route;

TEST(HttpSourcePort, APortInUseFailsThatRequest) {
  // Hold the only port of the range.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int port = 0;
  for (int p = 42000; p < 42100 && !port; ++p) {
    addr.sin_port = htons(static_cast<std::uint16_t>(p));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) port = p;
  }
  ASSERT_NE(port, 0);
  ::listen(fd, 1);
  cloudsim::Sim sim;
  ASSERT_TRUE(sim.start());
  testsupport::TempDir home("http");
  testsupport::TestContext ctx(home.str());
  ctx.setPorts({.ClientPort = port, .PortNum = 1});
  agent::utils::HttpRequest req;
  req.url = sim.baseUrl() + "/V1.0/p/metric-data";
  req.body = "{}";
  auto resp = ctx->http.send(req);
  ::close(fd);
  EXPECT_FALSE(resp);
  EXPECT_TRUE(sim.requests(cloudsim::onRoute(Route::MetricData)).empty());
}
