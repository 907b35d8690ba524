// The simulator's documents: metadata, temporary keys, the demo scenario, served files.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "cloudsim/keys.h"
#include "cloudsim/scenario.h"
#include "cloudsim/sim.h"
#include "core/utils/text/json.h"
#include "unit/cloudsim/client.h"

using namespace std::chrono_literals;
using cloudsim::Route;
using cloudsim_test::get;
using cloudsim_test::Key;
using cloudsim_test::send;

namespace {

using Json = agent::utils::json::Json;

// Bad JSON fails the test but still yields a null document, so the caller can carry on.
Json parsed(const std::string& text) {
  auto j = agent::utils::json::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

}  // namespace

TEST(CloudSimKeys, ExpiryIsWrittenWithSixFractionDigitsInUtc) {
  using namespace std::chrono;
  // 123 microseconds must come out as .000123, padded on the left; the second case shows that a
  // zero fraction is still written in full.
  auto t = sys_days{2026y / December / 6} + 6h + 1min + 9s + 123us;
  EXPECT_EQ(cloudsim::formatExpiresAt(t), "2026-12-06T06:01:09.000123Z");
  EXPECT_EQ(cloudsim::formatExpiresAt(sys_days{2027y / January / 1} + 0s),
            "2027-01-01T00:00:00.000000Z");
}

TEST(CloudSimKeys, PairsRotateAtTheRenewalPointAndOldPairsStillVerify) {
  // The simulator's time is a counter that the test moves by hand. It is atomic because the
  // simulator reads it while serving requests, outside the test's own thread. It is declared
  // before sim, so it outlives the clock function that refers to it.
  std::atomic<cloudsim::Clock::rep> now{cloudsim::Clock::now().time_since_epoch().count()};
  auto advance = [&](std::chrono::seconds d) {
    now += std::chrono::duration_cast<cloudsim::Clock::duration>(d).count();
  };
  cloudsim::Options opt;
  opt.clock = [&] { return cloudsim::Clock::time_point(cloudsim::Clock::duration(now.load())); };
  opt.keys.lifetime = 3600s;
  opt.keys.renewBefore = 300s;
  cloudsim::Sim sim(opt);
  ASSERT_TRUE(sim.start().has_value());
  const std::string keyUrl = sim.baseUrl() + "/openstack/latest/securitykey";

  // The clock stands still until advance is called, so the expiry can be compared exactly and not
  // within a tolerance.
  auto issuedAt = opt.clock();
  auto first = parsed(get(keyUrl).body).at("credential");
  const std::regex format(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  std::string expires = first.at("expires_at");
  EXPECT_TRUE(std::regex_match(expires, format)) << expires;
  EXPECT_EQ(expires, cloudsim::formatExpiresAt(issuedAt + 3600s));
  for (const char* member : {"access", "secret", "securitytoken"})
    EXPECT_FALSE(first.at(member).get<std::string>().empty()) << member;

  // The renewal point is 3600 - 300 = 3300 seconds after issue. This step stops at 3299, where the
  // first pair is still handed out; one more second reaches 3300 and brings a new pair.
  advance(3600s - 301s);
  EXPECT_EQ(parsed(get(keyUrl).body)["credential"]["access"], first["access"])
      << "before the renewal window the same pair is handed out";
  advance(1s);
  auto second = parsed(get(keyUrl).body).at("credential");
  EXPECT_NE(second["access"], first["access"]);
  EXPECT_NE(second["securitytoken"], first["securitytoken"]);
  // Handing out the same pair again does not add to the record, so three fetches count as two
  // pairs.
  EXPECT_EQ(sim.issuedKeys().size(), 2u);

  // Forces a new pair although the second is still far from its own renewal point.
  sim.rotateTemporaryKey();
  EXPECT_NE(parsed(get(keyUrl).body)["credential"]["access"], second["access"]);

  // A request signed with the first pair, now past its expiry, verifies unless expiry counts.
  advance(600s);
  Key old{first["access"], first["secret"], first["securitytoken"]};
  const std::string metrics = sim.baseUrl() + "/V1.0/proj/metric-data";
  EXPECT_EQ(send(cloudsim_test::signedPost(metrics, "[]", old, "KYMO")).status, 201);
  // Starts from the policy in use, so that only the treatment of expired pairs changes.
  auto policy = opt.keys;
  policy.rejectExpired = true;
  sim.setKeyPolicy(policy);
  EXPECT_EQ(send(cloudsim_test::signedPost(metrics, "[]", old, "KYMO")).status, 401);
  EXPECT_EQ(sim.requests().back().verification.reason, "temporary key expired");
}

TEST(CloudSimMetadata, DocumentsCanBeCompleteBrokenOrMissing) {
  cloudsim::Sim sim;
  ASSERT_TRUE(sim.start().has_value());
  const std::string metaUrl = sim.baseUrl() + "/openstack/latest/meta_data.json";
  const std::string keyUrl = sim.baseUrl() + "/openstack/latest/securitykey";

  cloudsim::MetadataDoc doc;
  doc.instanceId = "ins-1";
  doc.projectId = "proj-1";
  doc.appTask = "task-res";
  doc.resourceSpecCode = "physical.s1";
  sim.setMetadata(doc);
  auto full = parsed(get(metaUrl).body);
  EXPECT_EQ(full["uuid"], "ins-1");
  EXPECT_EQ(full["project_id"], "proj-1");
  EXPECT_EQ(full["meta"]["__app_task"], "task-res");
  EXPECT_EQ(full["meta"]["metering.resourcespeccode"], "physical.s1");

  // Names are left out at either level: uuid stands at the top of the document and the other one
  // inside meta.
  doc.omit = {"metering.resourcespeccode", "uuid"};
  sim.setMetadata(doc);
  auto partial = parsed(get(metaUrl).body);
  EXPECT_FALSE(partial.contains("uuid"));
  EXPECT_TRUE(partial.contains("project_id"));
  EXPECT_FALSE(partial["meta"].contains("metering.resourcespeccode"));
  EXPECT_TRUE(partial["meta"].contains("__app_task"));

  doc.mode = cloudsim::DocMode::Garbage;
  sim.setMetadata(doc);
  auto garbage = get(metaUrl);
  // The broken document still arrives with status 200, so a reader can only notice it by parsing.
  EXPECT_EQ(garbage.status, 200);
  EXPECT_FALSE(agent::utils::json::parse(garbage.body).has_value());

  cloudsim::KeyPolicy keys;
  keys.mode = cloudsim::DocMode::NotFound;
  sim.setKeyPolicy(keys);
  EXPECT_EQ(get(keyUrl).status, 404);
  EXPECT_TRUE(sim.issuedKeys().empty()) << "a missing document issues no pair";

  keys.mode = cloudsim::DocMode::Normal;
  keys.omit = {"expires_at"};
  sim.setKeyPolicy(keys);
  auto cred = parsed(get(keyUrl).body).at("credential");
  EXPECT_FALSE(cred.contains("expires_at"));
  EXPECT_TRUE(cred.contains("securitytoken"));
}

TEST(CloudSimScenario, DemoHeartbeatSwitchesLogCollectionAndTheAssistantOn) {
  cloudsim::Options opt;
  // The posts below carry no Authorization header, so verification has to be off for them to be
  // accepted.
  opt.verifySignatures = false;
  cloudsim::Sim sim(opt);
  ASSERT_TRUE(sim.start().has_value());
  cloudsim::DemoOptions demo;
  demo.logPattern = "/var/log/demo/*.log";
  cloudsim::installDemoScenario(sim, demo);
  auto post = [&](const std::string& path) {
    cloudsim_test::Call c;
    c.url = sim.baseUrl() + path;
    c.body = "{}";
    return send(c);
  };

  auto hb = post("/V1.0/p/agent-status");
  ASSERT_EQ(hb.status, 200);
  auto answer = parsed(hb.body);
  EXPECT_EQ(answer["version"], "1.1.5") << "the demo offers no download";
  // A known member that is not a string makes parseHBResponse reject the whole answer, so every
  // one of these is checked, the empty ones included.
  for (const char* member : {"version", "download_url", "mavro_config", "kymo_config", "md5"})
    EXPECT_TRUE(answer.at(member).is_string()) << member;

  auto kymo = parsed(answer["kymo_config"].get<std::string>());
  EXPECT_EQ(kymo["enable"], true);
  // enable_processes is a JSON text inside the kymo text and needs a second parse, while
  // specified_procs is a plain array.
  EXPECT_TRUE(parsed(kymo["enable_processes"].get<std::string>()).is_array());
  EXPECT_TRUE(kymo["specified_procs"].is_array());

  auto mavro = parsed(answer["mavro_config"].get<std::string>());
  EXPECT_EQ(mavro["enable"], true);
  ASSERT_TRUE(mavro["conf"].is_string()) << "the pushed groups travel as a JSON text";
  // The groups lie three parses deep: the answer, its mavro_config string, and the conf string
  // within that.
  auto groups = parsed(mavro["conf"].get<std::string>())["Groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_FALSE(groups[0]["GroupId"].get<std::string>().empty());
  ASSERT_EQ(groups[0]["Topics"].size(), 1u);
  const auto& topic = groups[0]["Topics"][0];
  EXPECT_EQ(topic["Path"], "/var/log/demo/*.log");
  EXPECT_EQ(topic["SingleLineLog"], true);
  EXPECT_EQ(topic["TimeExtractMode"], "SYSTEM_TIME");
  EXPECT_EQ(topic["IsOsLog"], false);

  // The assistant has its own endpoint, and its config is a plain object, not a JSON text.
  auto assistant = parsed(post("/V1.0/p/heartbeat").body);
  EXPECT_EQ(assistant["config"]["assist_switch"], true);
}

TEST(CloudSimFiles, ServesConfiguredBytesAtTheirPath) {
  cloudsim::Sim sim;
  ASSERT_TRUE(sim.start().has_value());
  std::string bytes = "PK\x03\x04";
  // Appended as a single char because appending a string literal would stop at the NUL and add
  // nothing.
  bytes += '\0';  // binary content, NUL included
  bytes += "\x01binary\xff";
  sim.serveFile("/packages/agent-1.1.6.zip", bytes);
  auto res = get(sim.baseUrl() + "/packages/agent-1.1.6.zip");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, bytes);
  EXPECT_EQ(sim.requests().back().route, Route::File);
  EXPECT_EQ(get(sim.baseUrl() + "/packages/other.zip").status, 404);
}

TEST(CloudSimLifecycle, StopsWhileAnAnswerIsDelayedAndRefusesASecondStart) {
  // Held by pointer so that the test can destroy the simulator at a chosen moment, while a client
  // is still waiting on it.
  auto sim = std::make_unique<cloudsim::Sim>();
  ASSERT_TRUE(sim->start().has_value());
  EXPECT_FALSE(sim->start().has_value());
  cloudsim::Options samePort;
  samePort.port = static_cast<std::uint16_t>(sim->port());
  cloudsim::Sim other(samePort);
  EXPECT_FALSE(other.start().has_value()) << "the port is taken";
  // The delay of 60 seconds is far above the 10 second limit checked below, so a stop that waited
  // for the answer would fail the test.
  sim->enqueue(cloudsim::Match::of(Route::MetaData), cloudsim::Reply::json(200).after(60s));
  // The thread gets its own copy of the address and never touches sim, which is destroyed while
  // the thread runs.
  std::thread client([url = sim->baseUrl()] { get(url + "/openstack/latest/meta_data.json"); });
  // Waits until the request has been recorded; otherwise the stop could come before the client had
  // connected and prove nothing about a pending answer.
  ASSERT_TRUE(sim->waitFor(cloudsim::onRoute(Route::MetaData), 5s).has_value());
  auto t0 = std::chrono::steady_clock::now();
  sim.reset();  // stops; the delayed answer must not hold it for a minute
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  client.join();
}
