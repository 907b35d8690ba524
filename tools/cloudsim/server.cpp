/*
 * Runs the simulator's HTTP server and carries each request from arrival to answer. A catch-all
 * handler turns the httplib request into a Recorded, checks its signature, chooses a reply from
 * the page's controls, the script or the defaults, records it, tells the observer and only then
 * waits out the delay and sends. Requests run in parallel on pool threads, so settings are read
 * under one mutex that is released before handlers or observers run. The public Sim methods mostly
 * forward to the Impl, the Recorder, the Script or the KeyStore.
 */
#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cloudsim/connection.h"
#include "cloudsim/documents.h"
#include "cloudsim/keys.h"
#include "cloudsim/record.h"
#include "cloudsim/routes.h"
#include "cloudsim/script.h"
#include "cloudsim/sim.h"
#include "cloudsim/verify.h"
#include "cloudsim/viewer.h"

namespace cloudsim {
namespace {

// Before any handler runs, httplib inflates gzip bodies (losing the bytes that were signed) and
// refuses form-encoded bodies over 8 kB. These headers are renamed before the body is read and put
// back when recording, so every body arrives as sent.
constexpr std::string_view HIDDEN_PREFIX = "X-Cloudsim-Hidden-";
constexpr std::string_view HIDDEN_HEADERS[] = {"Content-Encoding", "Content-Type"};

// Compares ASCII letters without regard to case, whatever the locale. The length test comes first
// because std::equal reads as many characters from b as a holds.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return l(x) == l(y);
         });
}

}  // namespace

// Everything behind Sim. The members are initialised in declaration order, so opts must stay
// first: the recorder, the keys and the settings are built from it. Two mutexes keep apart the
// settings and the stop signal, so a request waiting out its delay never blocks a setter.
struct Sim::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)),
        recorder(opts.keepRequests),
        keys(opts.clock ? opts.clock : [] { return Clock::now(); }),
        verify(opts.verifySignatures),
        metadata(opts.metadata),
        policy(opts.keys) {
    // The key store needs the two durations from the start; later changes go through
    // Sim::setKeyPolicy, which updates both places.
    keys.setPolicy(policy.lifetime, policy.renewBefore);
    if (opts.page) viewer = std::make_unique<Viewer>();
  }

  Options opts;
  httplib::Server server;
  std::thread listener;
  int boundPort = 0;
  bool started = false;

  Recorder recorder;
  Script script;
  KeyStore keys;
  std::unique_ptr<Viewer> viewer;  // with Options::page

  mutable std::mutex mutex;  // guards the settings below
  bool verify;
  MetadataDoc metadata;
  KeyPolicy policy;
  std::map<Route, Reply> defaults;
  std::map<std::string, std::string, std::less<>> files;
  std::function<void(const Recorded&)> observer;

  std::mutex stopMutex;
  std::condition_variable stopCv;
  // Goes from false to true once and is never reset, so every later pause() returns at once.
  bool stopping = false;

  void install();
  Recorded record(const httplib::Request& req);
  Reply defaultReply(const Recorded& r);
  void handle(const httplib::Request& req, httplib::Response& res);
  // Waits `d` unless the simulator stops first; false when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMutex);
    // wait_for returns the predicate's value, so a timeout yields true here and a stop yields
    // false.
    return !stopCv.wait_for(lock, d, [&] { return stopping; });
  }
};

void Sim::Impl::install() {
  // A delayed answer holds its pool thread for the whole wait, so 16 such requests at once leave
  // none for others.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // An idle kept-alive connection also occupies a pool thread; the short limit, in seconds, gives
  // it back soon.
  server.set_keep_alive_timeout(1);
  // httplib's default adds SO_REUSEPORT, with which a second simulator on a taken port would bind
  // and silently share the traffic.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is httplib's own non-const local; only its header set is touched.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    for (auto name : HIDDEN_HEADERS) {
      auto [from, to] = headers.equal_range(std::string(name));
      // Copied out before the erase, which invalidates the iterators. Every value of a repeated
      // header is kept.
      std::vector<std::pair<std::string, std::string>> moved(from, to);
      headers.erase(from, to);
      for (auto& [k, v] : moved) headers.emplace(std::string(HIDDEN_PREFIX) + k, std::move(v));
    }
    // Unhandled lets httplib go on to the body and the normal routing.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The page's routes come first: httplib tries handlers in the order they were added.
  if (viewer) installPage(server, *viewer, [this] { return boundPort; });
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The same handler takes every path of the five methods, so an unknown route is also recorded
  // and answered by handle().
  server.Get(".*", h);
  server.Post(".*", h);
  server.Put(".*", h);
  server.Delete(".*", h);
  server.Patch(".*", h);
}

// Fills in all that can be told from the request alone. The verification, status, answer and seq
// are left for handle() to set.
Recorded Sim::Impl::record(const httplib::Request& req) {
  Recorded r;
  r.received = Clock::now();
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  // For "/a?x=1&y=2" the query is "x=1&y=2"; it stays empty when there is no "?".
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they never came over the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    // "X-Cloudsim-Hidden-Content-Type" is recorded as "Content-Type" again, which the signature
    // check relies on when the client signed that header.
    r.headers.emplace_back(k.starts_with(HIDDEN_PREFIX) ? k.substr(HIDDEN_PREFIX.size()) : k, v);
  }
  r.remoteAddr = req.remote_addr;
  r.sourcePort = req.remote_port;
  r.rawBody = req.body;
  r.body = req.body;
  // rawBody keeps the bytes that were signed; only body is decoded. A failure here does not refuse
  // the request, it just leaves decodeError set.
  if (const auto* enc = r.header("Content-Encoding")) {
    if (sameName(*enc, "gzip")) {
      if (auto plain = gunzip(r.rawBody)) {
        r.body = std::move(*plain);
      } else {
        r.body.clear();
        r.decodeError = plain.error().message();
      }
    } else if (!enc->empty() && !sameName(*enc, "identity")) {
      // The body stays as it arrived, unlike after a failed gunzip, where it is emptied.
      r.decodeError = "unsupported Content-Encoding " + *enc;
    }
  }
  auto m = classify(r.method, r.path);
  r.route = m.route;
  r.project = std::move(m.project);
  r.group = std::move(m.group);
  r.instance = std::move(m.instance);
  // classify() knows only the fixed paths, so a registered file is looked up last and cannot take
  // over a known route.
  if (r.route == Route::Unknown && r.method == "GET") {
    std::lock_guard lock(mutex);
    if (files.contains(r.path)) r.route = Route::File;
  }
  return r;
}

Reply Sim::Impl::defaultReply(const Recorded& r) {
  std::unique_lock lock(mutex);
  // A reply set with setDefaultReply wins over every built-in answer below, including the metadata
  // and key documents.
  if (auto it = defaults.find(r.route); it != defaults.end()) return it->second;
  switch (r.route) {
    case Route::MetaData:
      return metaDataReply(metadata);
    case Route::SecurityKey: {
      KeyPolicy p = policy;
      // The policy has been copied, so the settings lock need not be held while a key pair is
      // issued.
      lock.unlock();
      // A broken document hands out nothing, so no pair is issued for it.
      TemporaryKey k = p.mode == DocMode::Normal ? keys.current() : TemporaryKey{};
      return securityKeyReply(k, p);
    }
    case Route::File: {
      auto it = files.find(r.path);
      // The lock was released after record() chose the route, so the entry is looked up afresh
      // rather than assumed.
      if (it == files.end()) break;
      Reply f = Reply::json(200, it->second);
      f.headers.emplace_back("Content-Type", "application/octet-stream");
      return f;
    }
    default:
      break;
  }
  return defaultEndpointReply(r.route);
}

// The order matters: verify, choose, amend, record, notify, wait, send. A client that gives up
// during the delay is therefore already in the record.
void Sim::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  Recorded r = record(req);
  bool check;
  bool rejectExpired;
  {
    std::lock_guard lock(mutex);
    // Both settings are read under one lock, so a request is judged by a single consistent pair.
    check = verify;
    rejectExpired = policy.rejectExpired;
  }
  // The endpoint routes answer POST only, while the key document is fetched by GET before a client
  // has a key to sign with. Other requests stay Unchecked, which does not count as rejected.
  if (check && r.method == "POST") {
    r.verification = verifyRequest(
        {r.method, r.target, r.headers, r.rawBody},
        [this](std::string_view ak) { return keys.lookup(ak); }, rejectExpired);
  }

  Reply reply;
  std::string note;
  std::optional<std::pair<Reply, std::string>> paused;
  // A refused request stops here, before the script is asked, so no queued reply is used up.
  if (r.verification.rejected()) {
    reply = Reply::json(401, rejectionBody(r.verification.reason));
  } else if (viewer && (paused = viewer->controls.pausedReply(r))) {
    reply = std::move(paused->first);
    note = std::move(paused->second);
  } else if (auto scripted = script.next(r)) {
    reply = std::move(*scripted);
  } else {
    reply = Reply::fallThrough();
  }
  if (reply.kind == Reply::Kind::Default) {
    // A scripted fall-through may carry its own delay, which replaces that of the default. For
    // example, fallThrough().after(2s) sends the usual answer two seconds late.
    auto delay = reply.delay;
    reply = defaultReply(r);
    reply.delay = delay;
  }
  // Runs once the default has been resolved, so the controls work on the actual answer.
  if (viewer && !r.verification.rejected()) viewer->controls.amend(r, reply);
  r.status = reply.kind == Reply::Kind::Close ? 0 : reply.status;
  if (reply.kind == Reply::Kind::Answer) r.answer = reply.body;
  // From here on r carries its number, which the observer and the x-request-id header use.
  r.seq = recorder.add(r);
  if (viewer) viewer->history.add(r, note);

  std::function<void(const Recorded&)> obs;
  {
    std::lock_guard lock(mutex);
    // Copied so that the call happens unlocked: the mutex is not recursive, and an observer may
    // call a setter such as setDefaultReply.
    obs = observer;
  }
  if (obs) obs(r);

  // A false result means the simulator is stopping, so the chosen reply is dropped for a 503.
  if (reply.delay.count() > 0 && !pause(reply.delay)) {
    res.status = 503;
    return;
  }
  switch (reply.kind) {
    case Reply::Kind::Close:
      // httplib gives a handler no access to the socket, so the connection is identified by its
      // two ports.
      abortConnection(req.local_port, req.remote_port);
      res.status = 500;  // never arrives: the socket is shut
      return;
    case Reply::Kind::RedirectSelf:
      res.status = reply.status;
      // The raw target keeps the query and the percent-encoding, so the client is sent back to
      // exactly what it asked for.
      res.set_header("Location", r.target);
      break;
    default: {
      res.status = reply.status;
      std::string type = "application/json";
      for (const auto& [k, v] : reply.headers) {
        // Held back from set_header because set_content sets the type itself; adding it in both
        // places could send it twice.
        if (sameName(k, "Content-Type"))
          type = v;
        else
          res.set_header(k.c_str(), v);
      }
      if (!reply.body.empty()) res.set_content(reply.body, type.c_str());
      break;
    }
  }
  // Request 7 gets "sim-7", which ties a client's log to the record.
  res.set_header("x-request-id", "sim-" + std::to_string(r.seq));
}

Sim::Sim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->install();
}

Sim::~Sim() {
  stop();
}

// On a failed bind started stays false, so the call can be repeated. After a success it stays true
// even once stopped, so one Sim serves only once.
agent::utils::Result<void> Sim::start() {
  auto& i = *impl_;
  if (i.started) return agent::utils::fail("cloudsim: already started");
  // Port 0 lets the system choose a free port; both branches yield -1 on failure.
  int port = i.opts.port == 0
                 ? i.server.bind_to_any_port("127.0.0.1")
                 : (i.server.bind_to_port("127.0.0.1", i.opts.port) ? i.opts.port : -1);
  if (port <= 0)
    return agent::utils::fail("cloudsim: cannot bind 127.0.0.1:" + std::to_string(i.opts.port));
  i.boundPort = port;
  i.started = true;
  i.listener = std::thread([&i] { i.server.listen_after_bind(); });
  // The socket already listens; stop() only works once the accept loop has begun.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!i.server.is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Sim::stop() {
  auto& i = *impl_;
  {
    std::lock_guard lock(i.stopMutex);
    // Only the first caller goes on; a later one returns at once, even if the first is still
    // joining.
    if (i.stopping) return;
    i.stopping = true;
  }
  // Wakes the delayed answers before the join, which would otherwise last until their delays ran
  // out.
  i.stopCv.notify_all();
  if (i.started) {
    i.server.stop();
    if (i.listener.joinable()) i.listener.join();
  }
}

// 0 until start() has bound a port, so baseUrl() and pageUrl() are useful only after that.
int Sim::port() const {
  return impl_->boundPort;
}
std::string Sim::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port());
}
std::string Sim::pageUrl() const {
  return baseUrl() + std::string(PAGE_PATH);
}

void Sim::registerKey(std::string access, std::string secret) {
  impl_->keys.registerKey(std::move(access), std::move(secret));
}
TemporaryKey Sim::currentTemporaryKey() {
  return impl_->keys.current();
}
void Sim::rotateTemporaryKey() {
  impl_->keys.rotate();
}
std::vector<TemporaryKey> Sim::issuedKeys() const {
  return impl_->keys.issued();
}

void Sim::setVerify(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->verify = on;
}
void Sim::setMetadata(MetadataDoc doc) {
  std::lock_guard lock(impl_->mutex);
  impl_->metadata = std::move(doc);
}
void Sim::setKeyPolicy(KeyPolicy policy) {
  std::lock_guard lock(impl_->mutex);
  // Done under the settings lock so that two concurrent calls cannot leave the store and the
  // policy with different durations.
  impl_->keys.setPolicy(policy.lifetime, policy.renewBefore);
  impl_->policy = std::move(policy);
}
void Sim::setDefaultReply(Route r, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[r] = std::move(reply);
}
void Sim::serveFile(std::string path, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  // Registering a path again replaces its bytes.
  impl_->files[std::move(path)] = std::move(bytes);
}

void Sim::enqueue(const Match& m, Reply r) {
  impl_->script.enqueue(m, std::move(r));
}
void Sim::enqueue(const Match& m, std::vector<Reply> replies) {
  // Each reply is added under its own lock, so replies queued by another thread for the same match
  // may fall in between.
  for (auto& r : replies) impl_->script.enqueue(m, std::move(r));
}
void Sim::handle(const Match& m, Handler h) {
  impl_->script.handle(m, std::move(h));
}
void Sim::clearScripts() {
  impl_->script.clear();
}

std::vector<Recorded> Sim::requests() const {
  return impl_->recorder.all();
}
std::vector<Recorded> Sim::requests(const Predicate& pred) const {
  return impl_->recorder.matching(pred);
}
void Sim::clearRequests() {
  impl_->recorder.clear();
}
std::optional<Recorded> Sim::waitFor(const Predicate& pred,
                                     std::chrono::steady_clock::time_point deadline) const {
  return impl_->recorder.waitFor(pred, deadline);
}
std::optional<Recorded> Sim::waitFor(const Predicate& pred,
                                     std::chrono::milliseconds timeout) const {
  // The timeout becomes a fixed steady-clock deadline, so changes to the system time do not
  // stretch it.
  return impl_->recorder.waitFor(pred, std::chrono::steady_clock::now() + timeout);
}
std::vector<Recorded> Sim::waitForCount(const Predicate& pred, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  return impl_->recorder.waitForCount(pred, count, std::chrono::steady_clock::now() + timeout);
}
void Sim::onRequest(std::function<void(const Recorded&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

Predicate onRoute(Route r) {
  return [r](const Recorded& rec) { return rec.route == r; };
}
Predicate onPath(std::string path) {
  return [p = std::move(path)](const Recorded& rec) { return rec.path == p; };
}

}  // namespace cloudsim
