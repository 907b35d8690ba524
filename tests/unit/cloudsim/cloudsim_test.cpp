// The simulator in-process: signature checks, recording, scripted answers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cloudsim/sim.h"
#include "cloudsim/verify.h"
#include "core/utils/text/json.h"
#include "unit/cloudsim/client.h"

using namespace std::chrono_literals;
using cloudsim::Match;
using cloudsim::Recorded;
using cloudsim::Reply;
using cloudsim::Route;
using cloudsim_test::Call;
using cloudsim_test::Key;
using cloudsim_test::send;
using cloudsim_test::signedPost;

namespace {

// The third field is the security token. It is empty here, so requests signed with this key carry
// no token and are expected to be recorded with temporaryKey false.
const Key FILE_KEY{"FILEAK0001", "file-secret-0001", ""};

// Each test gets its own fixture object and so its own simulator: recorded requests, queued
// replies, handlers and the verify switch never leak from one test to the next. Tests sign with
// FILE_KEY, send over real HTTP to url(), then read back what the simulator recorded.
class CloudSim : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a simulator that
  // did not start. The key has to be registered before the first signed request, or that request
  // would be refused as an unknown access key.
  void SetUp() override {
    ASSERT_TRUE(sim.start().has_value());
    sim.registerKey(FILE_KEY.access, FILE_KEY.secret);
  }
  std::string url(const std::string& path) const { return sim.baseUrl() + path; }
  // The size check is non-fatal, so a wrong count is reported and the test goes on. With nothing
  // recorded it returns an empty Recorded instead of calling back() on an empty vector; with
  // several it returns the latest. Tests that send more than once call clearRequests() before each
  // request they check this way.
  Recorded only() const {
    auto all = sim.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Recorded{} : all.back();
  }

  cloudsim::Sim sim;
};

}  // namespace

TEST_F(CloudSim, SignedRequestIsAcceptedAndRecordedWithItsSourcePort) {
  auto res = send(signedPost(url("/V1.0/proj/agent-status"), R"({"status":"running"})", FILE_KEY));
  ASSERT_EQ(res.code, CURLE_OK);
  EXPECT_EQ(res.status, 200);
  auto hb = agent::utils::json::parse(res.body);
  ASSERT_TRUE(hb.has_value()) << res.body;
  EXPECT_EQ((*hb)["version"], "1.1.5");

  auto r = only();
  EXPECT_TRUE(r.verification.accepted()) << r.verification.reason;
  EXPECT_EQ(r.verification.accessKey, FILE_KEY.access);
  EXPECT_FALSE(r.verification.temporaryKey);
  // The port the client's socket used must equal the one the simulator saw, which ties the record
  // to this very connection.
  EXPECT_EQ(r.sourcePort, res.localPort);
  EXPECT_EQ(r.route, Route::AgentStatus);
  EXPECT_EQ(r.project, "proj");
  EXPECT_EQ(r.body, R"({"status":"running"})");
  EXPECT_EQ(r.status, 200);
  // Fatal checks, because the pointer is dereferenced below and a header that is absent comes back
  // as nullptr.
  ASSERT_NE(r.header("x-sdk-date"), nullptr);
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(r.header("REMOTE_ADDR"), nullptr) << "only headers that came over the wire";
}

TEST_F(CloudSim, TemporaryKeyIsAcceptedOnlyWithItsOwnToken) {
  auto doc = cloudsim_test::get(url("/openstack/latest/securitykey"));
  ASSERT_EQ(doc.status, 200);
  // The temporary key is not made up by the test: the simulator hands it out in its own metadata
  // document, so it already knows which token belongs to which access key.
  auto cred = agent::utils::json::parse(doc.body).value().at("credential");
  Key temp{cred.at("access"), cred.at("secret"), cred.at("securitytoken")};

  auto ok = send(signedPost(url("/V1.0/proj/metric-data"), "[]", temp, "KYMO"));
  EXPECT_EQ(ok.status, 201);
  auto accepted = sim.waitFor(cloudsim::onRoute(Route::MetricData), 5s);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->verification.accepted()) << accepted->verification.reason;
  EXPECT_TRUE(accepted->verification.temporaryKey);

  struct Case {
    const char* name;
    std::function<void(Call&)> change;
    const char* reason;
  };
  // Both changes are made after signing, and the expected reasons speak of the token, not of a bad
  // signature. A correct signature is therefore not enough for a temporary key: the token is
  // checked on its own.
  const Case cases[] = {
      {"no token", [](Call& c) { c.headers.remove("X-Security-Token"); },
       "missing X-Security-Token"},
      {"other token", [](Call& c) { c.headers.set("X-Security-Token", "forged"); },
       "does not belong"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this, only() would also see the accepted request above and the ones from earlier
    // cases.
    sim.clearRequests();
    Call c = signedPost(url("/V1.0/proj/metric-data"), "[]", temp, "KYMO");
    tc.change(c);
    EXPECT_EQ(send(c).status, 401);
    auto r = only();
    EXPECT_TRUE(r.verification.rejected());
    EXPECT_NE(r.verification.reason.find(tc.reason), std::string::npos) << r.verification.reason;
  }
}

TEST_F(CloudSim, TamperedRequestsGet401WithTheReason) {
  const std::string path = "/V1.0/proj/events";
  struct Case {
    const char* name;
    // A maker rather than a finished Call, so each request is built and signed when its case runs,
    // not when the table is set up.
    std::function<Call()> make;
    const char* reason;
  };
  // Signs a valid request first and changes it afterwards, so the signature still describes the
  // old content. The inner lambda copies change, key and path, because the first two are
  // parameters that are gone once tampered() returns; capturing them by reference would leave the
  // stored maker with dangling references. A different key can be passed to sign with wrong
  // credentials and no other change.
  auto tampered = [&](std::function<void(Call&)> change, Key key = FILE_KEY) {
    return [=, this] {
      Call c = signedPost(url(path), R"({"a":1})", key, "KYMO");
      change(c);
      return c;
    };
  };
  // The reason shows which check refused the request. Changing the body from {"a":1} to {"a":2}
  // leaves every header in place and fails only when the signatures are compared. A dropped signed
  // header, an unknown key or a malformed Authorization value is reported under its own reason
  // instead. The date case expects the mismatch between the credential's day and X-Sdk-Date, so
  // that comparison has to come before the signature is compared.
  const Case cases[] = {
      {"body changed", tampered([](Call& c) { c.body = R"({"a":2})"; }), "bad signature"},
      {"signed header changed", tampered([](Call& c) { c.headers.set("X-Project-Id", "other"); }),
       "bad signature"},
      {"signed header dropped", tampered([](Call& c) { c.headers.remove("X-Project-Id"); }),
       "signed header x-project-id is missing"},
      {"path changed", tampered([&](Call& c) { c.url = url("/V1.0/proj/process-info"); }),
       "bad signature"},
      {"wrong secret", tampered([](Call&) {}, Key{FILE_KEY.access, "not-the-secret", ""}),
       "bad signature"},
      {"unknown key", tampered([](Call&) {}, Key{"NOSUCHAK", "x", ""}), "unknown access key"},
      {"no Authorization", tampered([](Call& c) { c.headers.remove("Authorization"); }),
       "missing Authorization header"},
      {"empty Authorization", tampered([](Call& c) { c.headers.set("Authorization", ""); }),
       "missing Authorization header"},
      {"garbage Authorization",
       tampered([](Call& c) { c.headers.set("Authorization", "SDK-HMAC-SHA256 nonsense"); }),
       "malformed Authorization header"},
      {"date of another day",
       tampered([](Call& c) { c.headers.set("X-Sdk-Date", "20200101T000000Z"); }),
       "does not match X-Sdk-Date"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    sim.clearRequests();
    // A refusal is still a complete HTTP exchange: the transfer succeeds, the client reads a 401
    // with a body, and the request is recorded with its verdict and the status it was given.
    auto res = send(tc.make());
    ASSERT_EQ(res.code, CURLE_OK);
    EXPECT_EQ(res.status, 401);
    EXPECT_NE(res.body.find("signature rejected"), std::string::npos) << res.body;
    auto r = only();
    EXPECT_TRUE(r.verification.rejected());
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.verification.reason.find(tc.reason), std::string::npos) << r.verification.reason;
  }

  // Headers outside SignedHeaders may be added freely: only the signed ones count.
  sim.clearRequests();
  Call extra = signedPost(url(path), "{}", FILE_KEY, "KYMO");
  extra.headers.set("X-Unsigned", "anything");
  EXPECT_EQ(send(extra).status, 201);
  EXPECT_TRUE(only().verification.accepted());

  // With verification off the same tampered request is answered normally.
  sim.clearRequests();
  sim.setVerify(false);
  // The trailing () runs the maker at once. The body no longer fits the signature, yet the normal
  // 201 comes back, and the verdict is Unchecked, which is distinct from both accepted and
  // rejected.
  EXPECT_EQ(send(tampered([](Call& c) { c.body = "changed"; })()).status, 201);
  EXPECT_EQ(only().verification.verdict, cloudsim::Verification::Verdict::Unchecked);
}

// The vectors were signed by an independent implementation: the rebuild from what arrives on the
// wire (target, Host, listed headers, raw body) must accept every one of them.
TEST(CloudSimVerifier, AcceptsTheKnownAnswerVectors) {
  // If the fixture cannot be opened the text stays empty and the parse throws, so a missing file
  // fails the test instead of passing with no vectors.
  std::ifstream in(std::string(AGENT_FIXTURES_DIR) + "/signing-vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str());
  const std::string secret = doc.at("secret_key");
  // Knows just the one access key the vectors were signed with; any other key yields nullopt. It
  // captures doc and secret by reference, and both outlive the loop that uses it.
  auto lookup = [&](std::string_view ak) -> std::optional<cloudsim::KnownKey> {
    if (ak != doc.at("access_key").get<std::string>()) return std::nullopt;
    return cloudsim::KnownKey{secret, std::nullopt, false};
  };
  for (const auto& v : doc.at("vectors")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    std::string urlText = v.at("url");
    auto afterScheme = urlText.find("://") + 3;
    auto slash = urlText.find('/', afterScheme);
    // User-Agent is added on top of the vector's own headers to show that an extra header that was
    // not signed does not disturb the result.
    cloudsim::HeaderList headers{{"Host", urlText.substr(afterScheme, slash - afterScheme)},
                                 {"Authorization", v.at("authorization")},
                                 {"User-Agent", "unsigned/1.0"}};
    for (const auto& h : v.at("headers")) headers.emplace_back(h.at(0), h.at(1));
    std::string body;
    std::string hex = v.at("body_hex");
    // Two hex digits make one byte, so "7b7d" becomes "{}". Testing i + 1 keeps substr from taking
    // a lone last digit, and an empty string gives an empty body.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::string method = v.at("method");
    std::string target = urlText.substr(slash);
    auto result = cloudsim::verifyRequest({method, target, headers, body}, lookup, false);
    EXPECT_TRUE(result.accepted()) << result.reason << "\n" << result.canonicalRequest;
    // A rejected vector has already printed its canonical request, so comparing it again would
    // only repeat the failure. Going on lets the remaining vectors run.
    if (!result.accepted()) continue;
    EXPECT_EQ(result.canonicalRequest, v.at("canonical_request").get<std::string>());
  }
}

TEST(CloudSimVerifier, ParsesTheAuthorizationValue) {
  // The access key itself contains slashes, so the scope has to be taken from the right:
  // sdk_request, then HB, then an empty region between the two slashes, then 20260101. What is
  // left, "AK/with/slash", is the key. Splitting from the left would yield "AK" and shift the
  // other parts.
  auto p = cloudsim::parseAuthorization(
      "SDK-HMAC-SHA256 Credential=AK/with/slash/20260101//HB/sdk_request, "
      "SignedHeaders=content-type;host;x-sdk-date, Signature=abc");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->accessKey, "AK/with/slash");
  EXPECT_EQ(p->date, "20260101");
  EXPECT_EQ(p->region, "");
  EXPECT_EQ(p->service, "HB");
  EXPECT_EQ(p->signedHeaders, "content-type;host;x-sdk-date");
  EXPECT_EQ(p->signature, "abc");
  // In order: nothing at all, the scheme alone, a credential with too few parts, a value without
  // SignedHeaders, and one without Signature.
  for (const char* bad : {"", "SDK-HMAC-SHA256", "SDK-HMAC-SHA256 Credential=a/b/c",
                          "SDK-HMAC-SHA256 Credential=AK/d/r/s/t, Signature=x",
                          "SDK-HMAC-SHA256 Credential=AK/d/r/s/t, SignedHeaders=h, Other=1"})
    EXPECT_FALSE(cloudsim::parseAuthorization(bad).has_value()) << bad;
}

TEST_F(CloudSim, EndpointTableDefaults) {
  // The calls below are built by hand and carry no signature, so with verification on they would
  // get 401 instead of the endpoint's default answer.
  sim.setVerify(false);
  struct Case {
    std::string path;
    long status;
    Route route;
    const char* bodyHas;
  };
  // An empty bodyHas matches any body, since find("") returns 0, so those rows check the status
  // and route alone. The last two 404 rows cover an empty project segment and a path with no
  // endpoint behind it.
  const Case cases[] = {
      {"/V1.0/p1/agent-status", 200, Route::AgentStatus, R"("kymo_config":"")"},
      {"/V1.0/p1/metric-data", 201, Route::MetricData, ""},
      {"/V1.0/p1/detailed-metric-data", 201, Route::DetailedMetricData, ""},
      {"/V1.0/p1/events", 201, Route::Events, ""},
      {"/V1.0/p1/process-info", 201, Route::ProcessInfo, ""},
      {"/v1.0/p1/groups/g7/logs", 201, Route::Logs, ""},
      {"/V1.0/p1/heartbeat", 200, Route::AssistantHeartbeat, R"({"assist_switch":false})"},
      {"/V1.0/p1/task/pull/i-9", 200, Route::TaskPull, R"({"tasks":[]})"},
      {"/V1.0/p1/task/reply", 200, Route::TaskReply, R"({"succeeded_list":[]})"},
      {"/V1.0/p1/groups/g7/logs", 404, Route::Unknown, ""},  // the log path has a lower-case v
      {"/V1.0//agent-status", 404, Route::Unknown, ""},
      {"/V1.0/p1/nothing", 404, Route::Unknown, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    sim.clearRequests();
    Call c;
    c.url = url(tc.path);
    c.body = "{}";
    auto res = send(c);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_NE(res.body.find(tc.bodyHas), std::string::npos) << res.body;
    auto r = only();
    EXPECT_EQ(r.route, tc.route);
    // Fields taken from the path are filled only where the route has them. An unknown route leaves
    // the project empty too, even for "/V1.0/p1/nothing", where a project segment is present.
    EXPECT_EQ(r.group, tc.route == Route::Logs ? "g7" : "");
    EXPECT_EQ(r.instance, tc.route == Route::TaskPull ? "i-9" : "");
    EXPECT_EQ(r.project, tc.route == Route::Unknown ? "" : "p1");
  }
}

TEST_F(CloudSim, ScriptedQueueIsConsumedInOrderThenTheDefaultApplies) {
  sim.setVerify(false);
  // Two queued answers serve the first two requests, 500 and then 503; the third finds the queue
  // empty and gets the default 200.
  sim.enqueue(Match::of(Route::AgentStatus), {Reply::json(500, "first"), Reply::json(503)});
  // The prefix covers both task/pull and task/reply. The handler sees the recorded request and can
  // decline it with fallThrough(), which hands it to the default answer. Unlike a queued reply it
  // stays in place after use.
  sim.handle(Match::prefix("/V1.0/p1/task/"), [](const Recorded& r) {
    return r.route == Route::TaskReply ? Reply::json(418, "teapot:" + r.body)
                                       : Reply::fallThrough();
  });
  // The pattern needs to match only the end of the path, not all of it. This single reply is used
  // up by the first metric-data post, so the second gets the default 201.
  sim.enqueue(Match::regex("metric-data$"), Reply::json(400, "regex"));

  auto post = [&](const std::string& path, std::string body = "{}") {
    Call c;
    c.url = url(path);
    c.body = std::move(body);
    return send(c);
  };
  auto a = post("/V1.0/p1/agent-status");
  auto b = post("/V1.0/p1/agent-status");
  auto d = post("/V1.0/p1/agent-status");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "first");
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(d.status, 200);
  EXPECT_NE(d.body.find("\"version\""), std::string::npos);

  auto reply = post("/V1.0/p1/task/reply", "x");
  EXPECT_EQ(reply.status, 418);
  EXPECT_EQ(reply.body, "teapot:x");
  EXPECT_EQ(post("/V1.0/p1/task/pull/i-1").status, 200) << "handler fell through to the default";
  EXPECT_EQ(post("/V1.0/p1/task/reply").status, 418) << "a handler is not consumed";

  EXPECT_EQ(post("/V1.0/p1/metric-data").status, 400);
  EXPECT_EQ(post("/V1.0/p1/metric-data").status, 201);

  // Each record keeps the status that was actually sent, so the scripted order can be read back:
  // 500, 503, 200, with seq rising in order of arrival.
  auto statuses = sim.requests(cloudsim::onRoute(Route::AgentStatus));
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].status, 500);
  EXPECT_EQ(statuses[2].status, 200);
  EXPECT_LT(statuses[0].seq, statuses[1].seq);
}

TEST_F(CloudSim, DelayCloseAndRedirectLoopAreScriptable) {
  const std::string path = "/V1.0/proj/events";
  Reply slow = Reply::json(201);
  // The answer is held for 3 s while the client gives up after 300 ms, so the client times out
  // well before a reply could arrive.
  sim.enqueue(Match::exact(path), slow.after(3s));
  Call c = signedPost(url(path), "{}", FILE_KEY, "KYMO");
  c.timeoutMs = 300;
  EXPECT_EQ(send(c).code, CURLE_OPERATION_TIMEDOUT);

  // The connection is closed without a response, which libcurl reports as CURLE_GOT_NOTHING. The
  // record shows status 0 because no status was sent. It is read with back(), not only(), as the
  // log has not been cleared since the timed-out request.
  sim.enqueue(Match::exact(path), Reply::close());
  auto closed = send(signedPost(url(path), "{}", FILE_KEY, "KYMO"));
  EXPECT_EQ(closed.code, CURLE_GOT_NOTHING);
  EXPECT_EQ(sim.requests().back().status, 0);

  sim.clearRequests();
  // A handler is needed here because a queued reply would serve just the first hop. A 307 makes
  // the client repeat the same method and body, and the target is the same path, so the original
  // signature stays valid on every hop.
  sim.handle(Match::exact(path), [](const Recorded&) { return Reply::redirectSelf(307); });
  Call loop = signedPost(url(path), "{}", FILE_KEY, "KYMO");
  loop.followRedirects = true;
  EXPECT_EQ(send(loop).code, CURLE_TOO_MANY_REDIRECTS);
  auto hops = sim.requests();
  // The first request plus ten followed redirects makes 11; the redirect in the eleventh answer is
  // the one the client refuses to follow.
  ASSERT_EQ(hops.size(), 11u) << "the first request and ten followed redirects";
  for (const auto& h : hops) {
    EXPECT_EQ(h.status, 307);
    EXPECT_TRUE(h.verification.accepted()) << h.verification.reason;
  }
}

TEST_F(CloudSim, BodiesAreRecordedAsSentAndGzipIsDecoded) {
  const std::string plain(5000, 'x');
  // Gzip is applied before signing, so the signature is made over the packed bytes. The "end"
  // marker after the repeated x shows that decoding reaches the last bytes of the stream.
  const std::string packed = cloudsim_test::gzip(plain + "end");
  Call c = signedPost(url("/v1.0/proj/groups/g1/logs"), packed, FILE_KEY, "MAVRO",
                      {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(send(c).status, 201);
  auto r = only();
  EXPECT_TRUE(r.verification.accepted())
      << "the signature covers the compressed bytes: " << r.verification.reason;
  // Compared as booleans: a failure would otherwise print 5 kB of text.
  EXPECT_TRUE(r.rawBody == packed) << "the raw body must be the bytes sent";
  EXPECT_TRUE(r.body == plain + "end") << "decoded " << r.body.size() << " bytes";
  EXPECT_TRUE(r.decodeError.empty());
  ASSERT_NE(r.header("content-encoding"), nullptr);
  EXPECT_EQ(*r.header("content-encoding"), "gzip");

  sim.clearRequests();
  // Half a gzip stream cannot be decoded completely. The request is still signed over the bytes
  // sent and so gets 201; the failure shows up in decodeError, and rawBody keeps what arrived.
  std::string broken = packed.substr(0, packed.size() / 2);
  EXPECT_EQ(send(signedPost(url("/v1.0/proj/groups/g1/logs"), broken, FILE_KEY, "MAVRO",
                            {{"Content-Encoding", "gzip"}}))
                .status,
            201);
  auto bad = only();
  EXPECT_EQ(bad.rawBody, broken);
  EXPECT_FALSE(bad.decodeError.empty());

  // A client that forgot its JSON content type still gets its whole body recorded.
  sim.clearRequests();
  // The form request is built without a signature, so it would be refused while verification is
  // on.
  sim.setVerify(false);
  Call form;
  form.url = url("/V1.0/proj/metric-data");
  form.body = std::string(20000, 'a');
  form.headers.set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(send(form).status, 201);
  EXPECT_EQ(only().body.size(), 20000u);
}

TEST_F(CloudSim, WaitForWakesWhenAMatchingRequestArrives) {
  std::optional<Recorded> seen;
  // seen is written by this thread and read only after join(), which is what makes the read free
  // of a race. join() also has to come before the fatal check, because returning from the test
  // with a joinable thread would terminate the process.
  std::thread waiter([&] { seen = sim.waitFor(cloudsim::onRoute(Route::ProcessInfo), 20s); });
  auto started = std::chrono::steady_clock::now();
  // This route does not match the predicate, so it must not end the wait; only the process-info
  // request that follows may.
  send(signedPost(url("/V1.0/proj/metric-data"), "[]", FILE_KEY, "KYMO"));
  send(signedPost(url("/V1.0/proj/process-info"), "{}", FILE_KEY, "KYMO"));
  waiter.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->route, Route::ProcessInfo);
  // The wait allows 20 s, so finishing within 10 s shows that it ended because of the request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "woke on arrival, not deadline";

  // No task-pull request is ever sent here, so this wait runs out its 50 ms and comes back empty.
  EXPECT_FALSE(sim.waitFor(cloudsim::onRoute(Route::TaskPull), 50ms).has_value());
  auto two = sim.waitForCount([](const Recorded& r) { return r.method == "POST"; }, 2, 1s);
  EXPECT_EQ(two.size(), 2u) << "requests recorded before the call count";
}
