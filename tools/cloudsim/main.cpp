// cloudsim: the endpoint simulator as a program, for demos and for watching an agent's traffic.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloudsim/bodyview.h"
#include "cloudsim/scenario.h"
#include "cloudsim/sim.h"
#include "core/utils/text/json.h"

namespace {

// usage() prints this whole text. An option added here also needs a test in main's argument loop
// and, if it takes a value, an entry in withValue there.
constexpr const char* USAGE =
    "Usage: cloudsim [--port N] [--scenario demo|none] [--log-file PATTERN]\n"
    "                [--key ACCESS:SECRET]... [--no-verify] [--project-id ID] [--instance-id ID]\n"
    "                [--logs-down SECS] [--show-bodies] [--no-metrics]\n"
    "  --port N           port on 127.0.0.1 (default 0: any free port)\n"
    "  --scenario demo    heartbeats switch log collection and the assistant on\n"
    "  --log-file PATTERN file pattern of the demo's log group; repeated, a topic each\n"
    "  --key AK:SK        accept signatures made with this permanent key pair (repeatable)\n"
    "  --no-verify        answer without checking signatures\n"
    "  --project-id ID    project id of the metadata document\n"
    "  --instance-id ID   instance id of the metadata document\n"
    "  --logs-down SECS   answer log uploads with 503 for SECS seconds from the first one\n"
    "  --show-bodies      print each request's decoded body under its line\n"
    "  --no-metrics       the demo's heartbeat answers switch metric collection off\n"
    "The live page (recent requests decoded, and controls) is at /_sim/ on the same port.\n";

// The result is the exit status main returns. A problem sends its message and the usage text to
// stderr and gives 2; a null problem means help was asked for, so the text goes to stdout and the
// status is 0.
int usage(const char* problem) {
  if (problem) std::fprintf(stderr, "cloudsim: %s\n", problem);
  std::fputs(USAGE, problem ? stderr : stdout);
  return problem ? 2 : 0;
}

// Unchecked leaves the switch and ends at the last return, as would a value outside the enum.
// There is no default label, so a compiler that checks enum switches can point at a verdict added
// later.
std::string outcome(const cloudsim::Verification& v) {
  switch (v.verdict) {
    case cloudsim::Verification::Verdict::Accepted:
      return "signature=ok";
    case cloudsim::Verification::Verdict::Rejected:
      return "signature=REJECTED (" + v.reason + ")";
    case cloudsim::Verification::Verdict::Unchecked:
      break;
  }
  return "signature=-";
}

// " agent=running" / " agent=stopped" for a heartbeat, so the console shows the final notice.
std::string agentStatus(const cloudsim::Recorded& r) {
  // A request on another route, a body that does not parse and a missing or empty status all give
  // an empty string, so the console line ends right after the port.
  if (r.route != cloudsim::Route::AgentStatus) return {};
  auto doc = agent::utils::json::parse(r.body);
  if (!doc) return {};
  auto status = agent::utils::json::getString(*doc, "status");
  return status && !status->empty() ? " agent=" + *status : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  cloudsim::Options options;
  std::string scenario = "none";
  cloudsim::DemoOptions demo;
  std::vector<std::pair<std::string, std::string>> keys;
  long logsDown = 0;
  bool showBodies = false;
  options.page = true;
  // A demo may run for hours. The page and the console read each request as it comes (the page
  // keeps its own bounded, capped history); the raw record is only for tests that link the library.
  options.keepRequests = 16;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the option's value by moving i onto it, so the loop's own ++i lands on the next
    // option. With --port 8080 at i = 1 it returns argv[2] and the loop goes on at 3. It returns
    // null when the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") return usage(nullptr);
    if (arg == "--no-verify") {
      options.verifySignatures = false;
      continue;
    }
    if (arg == "--no-metrics") {
      demo.metrics = false;
      continue;
    }
    if (arg == "--show-bodies") {
      showBodies = true;
      continue;
    }
    static constexpr std::string_view withValue[] = {"--port",     "--scenario",   "--log-file",
                                                     "--key",      "--project-id", "--instance-id",
                                                     "--logs-down"};
    // The name is checked before value() runs, so a mistyped last option is reported as unknown
    // and not as lacking a value.
    if (std::find(std::begin(withValue), std::end(withValue), arg) == std::end(withValue))
      return usage(("unknown option " + std::string(arg)).c_str());
    const char* v = value();
    if (!v) return usage(("missing value after " + std::string(arg)).c_str());
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(v, &end, 10);
      // The number must reach the end of the text: "80x" stops at the x and is refused. Empty text
      // needs its own test, because strtol then leaves end at the terminator and returns 0. The
      // range test keeps the cast to 16 bits from changing the number.
      if (*v == '\0' || *end != '\0' || port < 0 || port > 65535) return usage("bad --port");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--scenario") {
      scenario = v;
      if (scenario != "demo" && scenario != "none") return usage("unknown scenario");
    } else if (arg == "--log-file") {
      // Repeated: one topic per pattern.
      if (demo.logPattern.empty()) {
        demo.logPattern = v;
      } else {
        demo.moreLogPatterns.emplace_back(v);
      }
    } else if (arg == "--key") {
      std::string_view kv = v;
      auto colon = kv.find(':');
      // The split is at the first colon, so a secret may hold colons itself: "ak:s:k" gives "ak"
      // and "s:k". An empty access key is refused, while an empty secret is passed on.
      if (colon == std::string_view::npos || colon == 0) return usage("--key wants ACCESS:SECRET");
      keys.emplace_back(kv.substr(0, colon), kv.substr(colon + 1));
    } else if (arg == "--project-id") {
      options.metadata.projectId = v;
    } else if (arg == "--instance-id") {
      options.metadata.instanceId = v;
    } else if (arg == "--logs-down") {
      char* end = nullptr;
      logsDown = std::strtol(v, &end, 10);
      // Zero is accepted and acts as if the option were left out, since the outage handler is
      // installed only for a positive number.
      if (*v == '\0' || *end != '\0' || logsDown < 0) return usage("bad --logs-down");
    }
  }

  // Block the stop signals before any server thread exists, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // sigwait needs these signals blocked. Left at their default action, they would end the process
  // before sim.stop() could run.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  cloudsim::Sim sim(options);
  // Keys and handlers are put in place before sim.start(), so the first request already meets
  // them.
  for (auto& [ak, sk] : keys) sim.registerKey(ak, sk);
  if (scenario == "demo") cloudsim::installDemoScenario(sim, demo);
  if (logsDown > 0) {
    // An outage of the log endpoint from its first upload on, for watching the agent hold its
    // batches and catch up.
    struct Outage {
      std::mutex mu;
      std::optional<std::chrono::steady_clock::time_point> until;
    };
    // The handler outlives this block, so it shares ownership of the state instead of referring to
    // a local.
    auto outage = std::make_shared<Outage>();
    sim.handle(
        cloudsim::Match::of(cloudsim::Route::Logs), [outage, logsDown](const cloudsim::Recorded&) {
          const auto now = std::chrono::steady_clock::now();
          std::lock_guard lock(outage->mu);
          // Only the first upload sets the end, so later uploads do not prolong the outage. With
          // --logs-down 30, an upload 29 seconds after the first still gets 503, and one at 30
          // seconds falls through.
          if (!outage->until) outage->until = now + std::chrono::seconds(logsDown);
          return now < *outage->until ? cloudsim::Reply::json(503) : cloudsim::Reply::fallThrough();
        });
  }

  // Shared by the request callback and the startup lines below, so a request that arrives right
  // after the start cannot print in the middle of them.
  std::mutex outMutex;
  sim.onRequest([&](const cloudsim::Recorded& r) {
    std::string status = r.status == 0 ? "closed" : std::to_string(r.status);
    // The body is decoded before the lock is taken, so a large one does not hold up the lines of
    // other requests.
    std::string body = showBodies ? cloudsim::viewText(cloudsim::viewOf(r)) : std::string();
    std::lock_guard lock(outMutex);
    std::printf("%s %s %s %s port=%d%s\n", r.method.c_str(), r.target.c_str(), status.c_str(),
                outcome(r.verification).c_str(), r.sourcePort, agentStatus(r).c_str());
    std::fputs(body.c_str(), stdout);
    // Stdout is usually block-buffered when it goes to a pipe or file; the flush makes each
    // request show at once.
    std::fflush(stdout);
  });

  if (auto started = sim.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  {
    std::lock_guard lock(outMutex);
    std::printf("listening on %s\n", sim.baseUrl().c_str());
    std::printf("live page: %s\n", sim.pageUrl().c_str());
    if (scenario == "demo" && demo.logPattern.empty())
      std::printf(
          "note: no --log-file given: no log group until one is pushed from the live page\n");
    std::fflush(stdout);
  }

  int sig = 0;
  // The main thread sleeps here until SIGINT or SIGTERM is pending, then stops the simulator in
  // ordinary code, free of the limits of a signal handler.
  sigwait(&stopSignals, &sig);
  sim.stop();
  return 0;
}
