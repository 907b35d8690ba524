// The HTTP client, the general configuration's metadata and key handling, against the endpoint
// simulator on 127.0.0.1.
#include "core/utils/net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>

#include "cloudsim/sim.h"
#include "core/identity/general_config.h"
#include "core/identity/key_state.h"
#include "core/logs/loggers.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/test_context.h"
#include "unit/utils/file_test_helpers.h"

using namespace agent::utils;
using namespace std::chrono_literals;
using cloudsim::Recorded;
using cloudsim::Reply;
using cloudsim::Route;

namespace {

// The first block of `count` ports that nothing holds at the moment, outside the range the
// system hands out to outgoing connections and listeners on port 0: the connections of other
// tests and processes take ports from there at any time, and a bound source port that is taken
// fails its request. 0 when there is no such block.
int freePortBlock(int count) {
  int low = 32768, high = 60999;  // the kernel's default when the setting cannot be read
  int readLow = 0, readHigh = 0;
  if (std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> readLow >> readHigh) {
    low = readLow;
    high = readHigh;
  }
  auto isFree = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
  };
  // Ports fixed elsewhere in the tests lie in the 30000s and 40000s.
  for (int first = 21000; first + count <= 65536; first += count) {
    if (first <= high && first + count > low) continue;
    bool free = true;
    for (int p = first; p < first + count && free; ++p) free = isFree(p);
    if (free) return first;
  }
  return 0;
}

class HttpClientTest : public agent::testing_files::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ASSERT_TRUE(sim.start());
  }
  void TearDown() override {
    ctx_.reset();
    sim.stop();
    TempDir::TearDown();
  }
  // The context of the test's folder, built at first use (after conf.json is written).
  agent::context::ServiceContext& ctx() {
    if (!ctx_) ctx_ = std::make_unique<testsupport::TestContext>(root_.string());
    return ctx_->get();
  }
  bool InitConfig() { return ctx().general.InitConfig(); }
  ConfigPtr GetConfig() { return ctx().general.GetConfig(); }
  KeyState& keys() { return ctx().general.keys(); }
  Result<HttpResponse> HTTPSend(HttpRequest req, std::string_view service) {
    return ctx().sender.HTTPSend(std::move(req), service);
  }
  Result<std::string> HTTPGet(const std::string& url) { return ctx().http.HTTPGet(url); }
  void writeConf(const std::string& extra) {
    write("conf.json", R"({"ProjectId":"fileProject","InstanceId":"fileInstance","RegionId":"r1",)"
                       R"("MetadataEndpoint":")" +
                           sim.baseUrl() + "\"" + (extra.empty() ? "" : "," + extra) + "}");
  }
  HttpRequest post(const std::string& uri, std::string body = "{}") {
    HttpRequest r;
    r.url = sim.baseUrl() + "/V1.0/" + GetConfig()->ProjectId + uri;
    r.body = std::move(body);
    return r;
  }
  cloudsim::Sim sim;
  std::unique_ptr<testsupport::TestContext> ctx_;
};

}  // namespace

TEST_F(HttpClientTest, FirstLoadTakesIdentityFromMetadataAndSignsWithTemporaryKeys) {
  writeConf("");
  InitConfig();
  auto conf = GetConfig();
  cloudsim::MetadataDoc meta;  // the simulator's defaults
  EXPECT_EQ(conf->ProjectId, meta.projectId);
  EXPECT_EQ(conf->InstanceId, meta.instanceId);
  EXPECT_EQ(conf->AppTask, meta.appTask);
  auto key = sim.currentTemporaryKey();
  EXPECT_EQ(conf->AccessKey, key.access);
  EXPECT_EQ(conf->AKSKToken, key.token);

  HttpRequest req = post("/agent-status", R"({"a":1})");
  req.headers.set("Content-Type", "text/plain");
  auto resp = HTTPSend(req, "HB");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto got = sim.requests(cloudsim::onRoute(Route::AgentStatus));
  ASSERT_EQ(got.size(), 1u);
  const Recorded& r = got[0];
  EXPECT_TRUE(r.verification.accepted()) << r.verification.reason;
  EXPECT_TRUE(r.verification.temporaryKey);
  EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(*r.header("X-Project-Id"), meta.projectId);
  EXPECT_EQ(*r.header("X-Security-Token"), key.token);
  EXPECT_EQ(r.header("x-sdk-date")->size(), 16u);
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_NE(r.header("Authorization")->find("/r1/HB/sdk_request"), std::string::npos);
}

TEST_F(HttpClientTest, MetadataFailureKeepsTheFileIdentity) {
  cloudsim::MetadataDoc meta;
  meta.omit = {"metering.resourcespeccode"};
  sim.setMetadata(meta);
  writeConf("");
  InitConfig();
  EXPECT_EQ(GetConfig()->ProjectId, "fileProject");
  EXPECT_EQ(GetConfig()->InstanceId, "fileInstance");
}

TEST_F(HttpClientTest, BareMetalHostIsMarkedFromMetadata) {
  cloudsim::MetadataDoc meta;
  meta.resourceSpecCode = "physical.s1";
  sim.setMetadata(meta);
  writeConf(R"("ExternalService":"other")");
  InitConfig();
  EXPECT_EQ(GetConfig()->ExternalService, "SERVICE.DARV");
}

TEST_F(HttpClientTest, ThreeRejectionsSwitchToTheFileKeys) {
  sim.registerKey("fileAK", "fileSK");
  writeConf(R"("AccessKey":"fileAK","SecretKey":"fileSK")");
  InitConfig();
  auto temp = sim.currentTemporaryKey();
  sim.enqueue(cloudsim::Match::of(Route::MetricData),
              {Reply::json(401), Reply::json(403), Reply::json(401)});
  for (int k = 0; k < 4; ++k) {
    auto resp = HTTPSend(post("/metric-data"), "KYMO");
    ASSERT_TRUE(resp);
  }
  auto got = sim.requests(cloudsim::onRoute(Route::MetricData));
  ASSERT_EQ(got.size(), 4u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k].verification.accessKey, temp.access) << k;
  EXPECT_EQ(got[3].verification.accessKey, "fileAK");
  EXPECT_TRUE(got[3].verification.accepted()) << got[3].verification.reason;
  EXPECT_EQ(got[3].header("X-Security-Token"), nullptr) << "no token with the file's keys";
  EXPECT_EQ(got[3].status, 201);
}

// Each request goes to a server of its own: two requests that draw the same source port towards
// one server would meet the previous connection's addresses still in TIME_WAIT and may fail.
TEST_F(HttpClientTest, SourcePortComesFromTheConfiguredRange) {
  constexpr int COUNT = 20;
  const int first = freePortBlock(COUNT);
  ASSERT_NE(first, 0) << "no block of " << COUNT << " free ports outside the ephemeral range";
  writeConf(R"("ClientPort":)" + std::to_string(first) + R"(,"PortNum":)" + std::to_string(COUNT));
  InitConfig();
  cloudsim::Options unverified;
  unverified.verifySignatures = false;
  for (int k = 0; k < 3; ++k) {
    cloudsim::Sim server(unverified);
    ASSERT_TRUE(server.start());
    HttpRequest req = post("/metric-data");
    req.url = server.baseUrl() + "/V1.0/" + GetConfig()->ProjectId + "/metric-data";
    auto resp = HTTPSend(req, "KYMO");
    ASSERT_TRUE(resp) << resp.error().message();
    auto got = server.requests(cloudsim::onRoute(Route::MetricData));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].sourcePort, first);
    EXPECT_LT(got[0].sourcePort, first + COUNT);
  }
}

// The handle kept for an endpoint between requests carries nothing from one request to the next:
// method, body, headers and source port are each request's own, and a failed exchange leaves the
// handle fit for the next.
TEST_F(HttpClientTest, EachRequestToAnEndpointGoesOutAsItsOwnWhateverCameBefore) {
  constexpr int COUNT = 10;
  const int first = freePortBlock(COUNT);
  ASSERT_NE(first, 0) << "no block of " << COUNT << " free ports outside the ephemeral range";
  PortSettings ports;
  HttpClient client([&ports] { return ports; });
  sim.handle(cloudsim::Match::prefix("/x"), [](const Recorded&) { return Reply::json(200, "ok"); });
  sim.setVerify(false);
  sim.enqueue(cloudsim::Match::exact("/closed"), Reply::close());
  auto request = [&](std::string method, std::string path, std::string body, Headers headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = sim.baseUrl() + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return client.send(r);
  };
  Headers marked;
  marked.set("X-Mark", "1");
  ports = {first, COUNT};
  ASSERT_TRUE(request("PUT", "/x/1", "first body", marked));
  ports = {};
  ASSERT_TRUE(request("GET", "/x/2", "", {}));
  EXPECT_FALSE(request("POST", "/closed", "lost", marked));
  auto third = request("POST", "/x/3", "third", {});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->body, "ok");

  auto got = sim.requests(cloudsim::onPath("/x/1"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].rawBody, "first body");
  EXPECT_GE(got[0].sourcePort, first);
  EXPECT_LT(got[0].sourcePort, first + COUNT);
  got = sim.requests(cloudsim::onPath("/x/2"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].rawBody, "");
  EXPECT_EQ(got[0].header("X-Mark"), nullptr);
  EXPECT_TRUE(got[0].sourcePort < first || got[0].sourcePort >= first + COUNT)
      << "the system's choice, not the earlier range: " << got[0].sourcePort;
  got = sim.requests(cloudsim::onPath("/x/3"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].rawBody, "third");
  EXPECT_EQ(got[0].header("X-Mark"), nullptr);
  ASSERT_NE(got[0].header("Connection"), nullptr);
  EXPECT_EQ(*got[0].header("Connection"), "close");
}

// PortNum comes from conf.json: any value, however large, keeps the port inside 1024..65535.
TEST(HttpClientPorts, TheRangeIsHeldToTheLastPortWhateverPortNumSays) {
  struct Case {
    std::int64_t ClientPort, PortNum;
    int low, high;
  } cases[] = {
      {60000, std::numeric_limits<std::int64_t>::max(), 60000, 65535},
      {65535, std::numeric_limits<std::int64_t>::max() - 1, 65535, 65535},
      {30000, 5, 30000, 30004},
      {30000, 0, 30000, 30199},
      {80, 5, 0, 0},
  };
  for (const auto& c : cases) {
    HttpClient client([&c] { return PortSettings{c.ClientPort, c.PortNum}; });
    for (int k = 0; k < 50; ++k) {
      const int port = client.GetClientPort();
      EXPECT_GE(port, c.low) << c.ClientPort << " " << c.PortNum;
      EXPECT_LE(port, c.high) << c.ClientPort << " " << c.PortNum;
    }
  }
}

TEST_F(HttpClientTest, GetReturnsAnyBodyAndFailsOnTransportErrors) {
  sim.serveFile("/pkg/page", "body-bytes");
  writeConf("");
  auto ok = HTTPGet(sim.baseUrl() + "/pkg/page");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "body-bytes");

  sim.enqueue(cloudsim::Match::exact("/missing"), Reply::json(404, "not here"));
  auto notFound = HTTPGet(sim.baseUrl() + "/missing");
  ASSERT_TRUE(notFound) << "the status is not examined";
  EXPECT_EQ(*notFound, "not here");

  sim.enqueue(cloudsim::Match::exact("/closed"), Reply::close());
  EXPECT_FALSE(HTTPGet(sim.baseUrl() + "/closed"));

  sim.handle(cloudsim::Match::exact("/loop"),
             [](const Recorded&) { return Reply::redirectSelf(); });
  EXPECT_FALSE(HTTPGet(sim.baseUrl() + "/loop"));
  EXPECT_EQ(sim.requests(cloudsim::onPath("/loop")).size(), 11u) << "the first and ten redirects";

  EXPECT_FALSE(HTTPGet("not a url"));
}

// The limit on the whole exchange (10 seconds in the agent) ends a slow answer; shown here with a
// client whose limit is one second.
TEST_F(HttpClientTest, AnAnswerSlowerThanTheLimitTimesOut) {
  writeConf("");
  InitConfig();
  HttpClient quick({}, HttpLimits{.connect = 1s, .total = 1s});
  agent::endpoint::RequestSender sender(ctx().general, quick);
  sim.enqueue(cloudsim::Match::of(Route::MetricData), Reply::json(201).after(4s));
  auto t0 = std::chrono::steady_clock::now();
  auto resp = sender.HTTPSend(post("/metric-data"), "KYMO");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("Timeout"), std::string::npos) << resp.error().message();
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 900ms) << "the limit is not cut short either";
}

TEST_F(HttpClientTest, HostLineIsTheUrlAuthorityThatWasSigned) {
  writeConf("");
  InitConfig();
  auto resp = HTTPSend(post("/metric-data"), "KYMO");
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = sim.requests(cloudsim::onRoute(Route::MetricData));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].header("Host"), "127.0.0.1:" + std::to_string(sim.port()));
  EXPECT_TRUE(got[0].verification.accepted()) << got[0].verification.reason;
}

// The fault itself: curl leaves a default port out of its own Host line. Binding port 80 needs
// privileges, so where it cannot be bound the header rule is covered by HttpWireHeaders below.
TEST_F(HttpClientTest, AnEndpointNamingPort80IsAccepted) {
  cloudsim::Options options;
  options.port = 80;
  cloudsim::Sim sim80(options);
  if (!sim80.start()) GTEST_SKIP() << "127.0.0.1:80 cannot be bound here";
  writeConf("");
  InitConfig();
  auto key = sim.currentTemporaryKey();
  sim80.registerKey(key.access, key.secret);
  HttpRequest req = post("/metric-data");
  req.url = "http://127.0.0.1:80/V1.0/" + GetConfig()->ProjectId + "/metric-data";
  auto resp = HTTPSend(req, "KYMO");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  auto got = sim80.requests(cloudsim::onRoute(Route::MetricData));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].header("Host"), "127.0.0.1:80");
  EXPECT_TRUE(got[0].verification.accepted()) << got[0].verification.reason;
}

TEST(HttpWireHeaders, HostIsTheAuthorityAsWrittenDefaultPortIncluded) {
  HttpRequest req;
  req.headers.set("X-Project-Id", "p");
  req.headers.set("Authorization", "");
  for (const std::string authority :
       {"127.0.0.1:80", "metrics.example:443", "metrics.example", "[::1]:8080"}) {
    SCOPED_TRACE(authority);
    const auto lines = wireHeaderLines(req, authority);
    const auto hostLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.size() >= 5 && ::strncasecmp(l.c_str(), "host:", 5) == 0;
    });
    EXPECT_EQ(hostLines, 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Host: " + authority), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Project-Id: p"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Authorization;"), lines.end());
  }
}

// Blanks and other characters a URL cannot carry as written go out percent-encoded, and the
// signature over the decoded path and query still holds at the other end.
TEST_F(HttpClientTest, PathAndQueryWithBlanksGoOutEncodedAndSigned) {
  writeConf("");
  InitConfig();
  HttpRequest req;
  req.url = sim.baseUrl() + "/v1.0/" + GetConfig()->ProjectId +
            "/groups/my group \"x\"/logs?tag=a b&n=1+2&u=caf\xc3\xa9";
  req.body = "{}";
  auto resp = HTTPSend(req, "MAVRO");
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = sim.requests(cloudsim::onRoute(Route::Logs));
  ASSERT_EQ(got.size(), 1u);
  const Recorded& r = got[0];
  EXPECT_TRUE(r.verification.accepted()) << r.verification.reason << "\n"
                                         << r.verification.canonicalRequest;
  EXPECT_EQ(r.group, "my group \"x\"");
  EXPECT_EQ(r.target, "/v1.0/" + GetConfig()->ProjectId +
                          "/groups/my%20group%20%22x%22/logs?tag=a%20b&n=1+2&u=caf%C3%A9");
  EXPECT_NE(r.verification.canonicalRequest.find("/groups/my%20group%20%22x%22/logs/\n"),
            std::string::npos)
      << r.verification.canonicalRequest;
}

TEST_F(HttpClientTest, GetOfAPathWithABlankFetchesIt) {
  sim.serveFile("/pkg/agent 1.1.6.zip", "zip-bytes");
  writeConf("");
  auto got = HTTPGet(sim.baseUrl() + "/pkg/agent 1.1.6.zip");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "zip-bytes");
}

TEST_F(HttpClientTest, UserInformationIsRefusedAndNotEchoed) {
  writeConf("");
  InitConfig();
  sim.clearRequests();
  HttpRequest req = post("/metric-data");
  req.url = "http://user:s3cret@127.0.0.1:" + std::to_string(sim.port()) + "/V1.0/p/metric-data";
  auto sent = HTTPSend(req, "KYMO");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("user information in URLs is not supported"),
            std::string::npos)
      << sent.error().message();
  EXPECT_EQ(sent.error().message().find("s3cret"), std::string::npos);
  auto got = HTTPGet(req.url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
  EXPECT_TRUE(sim.requests().empty());
}

// A redirect carries the session token, the project and, on 307/308, the signed body: it is
// followed only to the request's own scheme, host and port.
TEST_F(HttpClientTest, RedirectsLeaveNeitherTheSchemeNorTheHostNorThePort) {
  cloudsim::Sim other;
  ASSERT_TRUE(other.start());
  writeConf("");
  ASSERT_TRUE(InitConfig());
  testsupport::LogCapture logs(agent::logs::kymoLogger());
  const std::string base = "/V1.0/" + GetConfig()->ProjectId;
  const std::string otherPort = other.baseUrl() + base + "/metric-data";
  const std::string otherScheme =
      "https://" + sim.baseUrl().substr(std::string("http://").size()) + "/x";
  for (const std::string& target : {otherPort, otherScheme}) {
    SCOPED_TRACE(target);
    logs.clear();
    auto reply = Reply::json(307);
    reply.headers = {{"Location", target}};
    sim.enqueue(cloudsim::Match::exact(base + "/metric-data"), reply);
    auto r = HTTPSend(post("/metric-data", R"({"signed":"body"})"), "KYMO");
    EXPECT_FALSE(r) << "the redirect is refused, not followed";
    EXPECT_TRUE(logs.anyStartsWith(spdlog::level::err, "Refused the redirect of ")) << logs.dump();
  }
  EXPECT_TRUE(other.requests([](const Recorded&) { return true; }).empty())
      << "nothing reached the second listener";

  // The same origin is followed, the body and its signed headers with it.
  const std::string path = base + "/metric-data";
  auto again = Reply::json(307);
  again.headers = {{"Location", sim.baseUrl() + path}};
  sim.enqueue(cloudsim::Match::exact(path), {again, Reply::json(204)});
  const auto before = sim.requests(cloudsim::onPath(path)).size();
  auto r = HTTPSend(post("/metric-data", R"({"signed":"body"})"), "KYMO");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  auto sent = sim.requests(cloudsim::onPath(path));
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent.back().method, "POST");
  EXPECT_EQ(sent.back().body, R"({"signed":"body"})");
  EXPECT_TRUE(sent.back().verification.accepted());
  other.stop();
}
