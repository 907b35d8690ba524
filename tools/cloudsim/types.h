#pragma once
// The simulator's vocabulary: what it recognises in a request, what it records and how it answers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloudsim {

using Clock = std::chrono::system_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The exchanges the simulator knows. Endpoint routes answer POST only, the metadata documents and
// served files GET only; anything else is Unknown (404).
enum class Route {
  AgentStatus,         // POST /V1.0/{project}/agent-status
  MetricData,          // POST /V1.0/{project}/metric-data
  DetailedMetricData,  // POST /V1.0/{project}/detailed-metric-data
  Events,              // POST /V1.0/{project}/events
  ProcessInfo,         // POST /V1.0/{project}/process-info
  Logs,                // POST /v1.0/{project}/groups/{group}/logs
  AssistantHeartbeat,  // POST /V1.0/{project}/heartbeat
  TaskPull,            // POST /V1.0/{project}/task/pull/{instance}
  TaskReply,           // POST /V1.0/{project}/task/reply
  MetaData,            // GET /openstack/latest/meta_data.json
  SecurityKey,         // GET /openstack/latest/securitykey
  File,                // GET of a path registered with Sim::serveFile
  Unknown,
};

std::string_view routeName(Route r);

// How a scripted rule answers one request.
struct Reply {
  enum class Kind {
    Answer,        // status, headers and body below
    Close,         // close the connection without sending anything
    RedirectSelf,  // `status` (a 3xx) with Location pointing at the request's own target
    Default,       // the route's default answer (after `delay`)
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  HeaderList headers;  // Content-Type defaults to application/json when a body is given
  std::chrono::milliseconds delay{0};  // waited before answering, to provoke client time-outs

  static Reply json(int status, std::string body = {});
  static Reply close();
  static Reply redirectSelf(int status = 302);
  static Reply fallThrough();
  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

// Outcome of the signature check of one request.
struct Verification {
  enum class Verdict { Unchecked, Accepted, Rejected };
  Verdict verdict = Verdict::Unchecked;
  std::string reason;            // why it was rejected; empty otherwise
  std::string accessKey;         // as named in the credential
  bool temporaryKey = false;     // the key was issued by the securitykey document
  std::string canonicalRequest;  // as rebuilt here, to compare with the client's when they differ

  bool accepted() const { return verdict == Verdict::Accepted; }
  bool rejected() const { return verdict == Verdict::Rejected; }
};

// One request as it arrived.
struct Recorded {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order
  std::string method;
  std::string path;    // percent-decoded
  std::string query;   // raw, after "?"
  std::string target;  // raw request target (path and query as sent)
  Route route = Route::Unknown;
  std::string project, group, instance;  // path parameters of the route, where it has them
  HeaderList headers;  // names as sent; grouped by name, values of one name in arrival order
  std::string remoteAddr;
  int sourcePort = 0;
  std::string rawBody;
  std::string body;  // gunzipped when Content-Encoding is gzip, else the raw body
  std::string decodeError;
  Verification verification;
  int status = 0;      // the status answered; 0 when the connection was closed without an answer
  std::string answer;  // the body answered
  Clock::time_point received;

  // First value of a header (name compared without regard to case), or nullptr.
  const std::string* header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

using Predicate = std::function<bool(const Recorded&)>;
using Handler = std::function<Reply(const Recorded&)>;

// Which requests a scripted rule applies to.
struct Match {
  enum class Kind { Exact, Prefix, Regex, OfRoute };
  Kind kind = Kind::Exact;
  std::string text;
  Route route = Route::Unknown;

  static Match exact(std::string path) { return {Kind::Exact, std::move(path), Route::Unknown}; }
  static Match prefix(std::string p) { return {Kind::Prefix, std::move(p), Route::Unknown}; }
  static Match regex(std::string re) { return {Kind::Regex, std::move(re), Route::Unknown}; }
  static Match of(Route r) { return {Kind::OfRoute, {}, r}; }
};

// How a metadata document is served.
enum class DocMode { Normal, Garbage, NotFound };

struct MetadataDoc {
  std::string instanceId = "4f0c2a9e-5b7d-4e21-9c3a-0d6e8f1b2c3d";
  std::string projectId = "0a1b2c3d4e5f40718293a4b5c6d7e8f9";
  std::string appTask = "app-task-sim";
  std::string resourceSpecCode = "s6.large.2";  // contains "physical" on a bare-metal host
  DocMode mode = DocMode::Normal;
  // Members left out: "uuid", "project_id", "meta", "__app_task", "metering.resourcespeccode".
  std::set<std::string> omit;
};

struct KeyPolicy {
  std::chrono::seconds lifetime{3600};
  // A fresh pair is issued when the document is asked for this long before expiry or later
  // (the agent renews five minutes ahead).
  std::chrono::seconds renewBefore{300};
  bool rejectExpired = false;  // refuse signatures made with an expired temporary key
  DocMode mode = DocMode::Normal;
  // Members left out: "credential", "access", "secret", "securitytoken", "expires_at".
  std::set<std::string> omit;
};

struct TemporaryKey {
  std::string access;
  std::string secret;
  std::string token;
  Clock::time_point expiresAt;
};

}  // namespace cloudsim
