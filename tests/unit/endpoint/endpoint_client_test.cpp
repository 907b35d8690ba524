// The endpoint client: the URLs it builds, and the request it hands to the sender, signed, with
// the caller's headers ahead of the signing ones.
#include "core/endpoint/endpoint_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloudsim/sim.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

namespace {

namespace ep = agent::endpoint;
using agent::utils::HttpRequest;
using agent::utils::HttpResponse;

TEST(EndpointURL, JoinsEndpointVersionProjectAndPath) {
  // The result is endpoint, "/", version, "/", project, then the path, which brings its own
  // leading slash. The version is "V1.0" unless one is passed; the log API uses a lower-case
  // "v1.0". Empty parts are not refused, so three empty strings leave just the separators and the
  // version: "/V1.0/".
  EXPECT_EQ(ep::BuildURL("https://e.example", "p1", "/metric-data"),
            "https://e.example/V1.0/p1/metric-data");
  EXPECT_EQ(ep::BuildURL("http://127.0.0.1:8080", "p1", "/groups/g/logs", ep::LOG_API_VERSION),
            "http://127.0.0.1:8080/v1.0/p1/groups/g/logs");
  EXPECT_EQ(ep::BuildURL("", "", ""), "/V1.0/");
}

// Signs as the agent's sender does and keeps the request instead of sending it.
class RecordingSender : public ep::RequestSender {
 public:
  using RequestSender::RequestSender;
  // Takes the request by value because signing adds headers to it. It is signed before being
  // stored, so tests see the headers as they would go out. The fixed 201 "created" answer lets
  // them check that the client passes the response through.
  agent::utils::Result<HttpResponse> HTTPSend(HttpRequest req, std::string_view service) override {
    generateAuthHeader(req, service);
    sent.push_back(std::move(req));
    return HttpResponse{201, {}, "created"};
  }
  std::vector<HttpRequest> sent;
};

class EndpointClientTest : public testing::Test {
 protected:
  // The order matters: the simulator must be running before its address can be written into
  // conf.json, the file must exist before InitConfig() reads it, and the sender is built from the
  // configured context. The file holds no keys, only the simulator as metadata endpoint.
  void SetUp() override {
    ASSERT_TRUE(sim_.start()) << "simulator did not start";
    dir_.write("conf.json", R"({"InstanceId":"i-1","ProjectId":"p-1","RegionId":"r-1",)"
                            R"("MetadataEndpoint":")" +
                                sim_.baseUrl() + R"("})");
    ctx_.emplace(dir_.str());
    ASSERT_TRUE(ctx_->get().general.InitConfig());
    sender_.emplace(ctx_->get().general, ctx_->get().http);
  }

  // Keeps the stored order, since the tests compare the position of the headers as well as their
  // presence.
  static std::vector<std::string> names(const HttpRequest& req) {
    std::vector<std::string> out;
    for (const auto& [name, values] : req.headers) out.push_back(name);
    return out;
  }

  cloudsim::Sim sim_;
  testsupport::TempDir dir_{"endpoint"};
  // Both are optional because they can be built only in SetUp(), once the config file exists.
  // Members are destroyed in reverse, so the sender goes before the context it was built from.
  std::optional<testsupport::TestContext> ctx_;
  std::optional<RecordingSender> sender_;
};

TEST_F(EndpointClientTest, TheCallersHeadersGoFirstAndAreSignedWithTheRest) {
  ep::EndpointClient client(*sender_, "MAVRO");
  agent::utils::Headers headers;
  headers.set("Content-Encoding", "gzip");
  // Set to a value the signing replaces: Content-Type ends up as JSON but keeps its second place
  // in the list.
  headers.set("Content-Type", "text/plain");
  headers.set("x-log-md5", "0123");
  const std::string url = sim_.baseUrl() + "/v1.0/p/groups/g/logs";
  auto resp = client.post(url, "the body", headers);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");

  ASSERT_EQ(sender_->sent.size(), 1u);
  const HttpRequest& req = sender_->sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, url);
  EXPECT_EQ(req.body, "the body");
  EXPECT_EQ(names(req),
            (std::vector<std::string>{"Content-Encoding", "Content-Type", "x-log-md5", "X-Sdk-Date",
                                      "X-Project-Id", "Authorization", "X-Security-Token"}));
  EXPECT_EQ(*req.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(*req.headers.get("Content-Type"), "application/json; charset=UTF-8")
      << "the signing sets the JSON type in place";
  EXPECT_EQ(*req.headers.get("x-log-md5"), "0123");
  EXPECT_EQ(*req.headers.get("X-Project-Id"), ctx_->get().general.GetConfig()->ProjectId);
  const std::string& auth = *req.headers.get("Authorization");
  EXPECT_TRUE(auth.starts_with("SDK-HMAC-SHA256 Credential=")) << auth;
  // The search starts at the region, leaving out the access key and date before it. The signed
  // names are lower-case and sorted; host is among them though it is not in the request's header
  // list, and X-Security-Token goes out unsigned.
  EXPECT_NE(auth.find("/r-1/MAVRO/sdk_request, SignedHeaders=content-encoding;content-type;host;"
                      "x-log-md5;x-project-id;x-sdk-date, Signature="),
            std::string::npos)
      << auth;
}

TEST_F(EndpointClientTest, WithoutHeadersOnlyTheSigningOnesGoOut) {
  auto resp = ep::EndpointClient(*sender_, "KYMO").post(sim_.baseUrl() + "/V1.0/p/x", "{}");
  ASSERT_TRUE(resp);
  ASSERT_EQ(sender_->sent.size(), 1u);
  // With no caller's headers there is no Content-Type to replace, so the signing adds it and it
  // comes first.
  EXPECT_EQ(names(sender_->sent[0]),
            (std::vector<std::string>{"Content-Type", "X-Sdk-Date", "X-Project-Id", "Authorization",
                                      "X-Security-Token"}));
  EXPECT_NE(sender_->sent[0].headers.get("Authorization")->find("/KYMO/sdk_request"),
            std::string::npos);
}

TEST_F(EndpointClientTest, AnAddressWithoutARequestIsRefusedBeforeSending) {
  // The text has no scheme, so no request can be formed from it. The failure names the Request
  // step, and the empty sent list shows that HTTPSend() was never reached.
  auto resp = ep::EndpointClient(*sender_, "MAVRO").post("no scheme here/v1.0/p", "{}");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().step, ep::PostFailure::Step::Request);
  EXPECT_FALSE(resp.error().error.message().empty());
  EXPECT_TRUE(sender_->sent.empty());
}

}  // namespace
