#pragma once
// The endpoint simulator: one HTTP server on 127.0.0.1 standing in for the metadata service and
// the metrics, log and assistant endpoints. It verifies signatures, records every request and
// answers from scripted rules or the endpoints' defaults. Every member is thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudsim/types.h"
#include "core/utils/text/errors.h"

namespace cloudsim {

struct Options {
  std::uint16_t port = 0;  // 0: an ephemeral port
  bool verifySignatures = true;
  MetadataDoc metadata;
  KeyPolicy keys;
  std::function<Clock::time_point()> clock;  // key issuing and expiry; the system clock if empty
  // Serve the live page and its controls under PAGE_PATH (see viewer.h). Off for tests that only
  // want the endpoints.
  bool page = false;
  // Keep only this many recent requests in the record (0: every one), for long-running programs.
  std::size_t keepRequests = 0;
};

class Sim {
 public:
  explicit Sim(Options options = {});
  ~Sim();  // stops
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Binds and starts serving; an error when the port cannot be bound or it already runs.
  agent::utils::Result<void> start();
  // Stops serving; waiting answers (delays) are cut short. Safe to call twice.
  void stop();
  int port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT"
  std::string pageUrl() const;  // the live page's address (meaningful with Options::page)

  // Keys.
  void registerKey(std::string access, std::string secret);
  TemporaryKey currentTemporaryKey();  // as the securitykey document would hand it out now
  void rotateTemporaryKey();           // the next document carries a fresh pair
  std::vector<TemporaryKey> issuedKeys() const;

  // Behaviour.
  void setVerify(bool on);
  void setMetadata(MetadataDoc doc);
  void setKeyPolicy(KeyPolicy policy);
  void setDefaultReply(Route r, Reply reply);  // replaces the built-in default of a route
  void serveFile(std::string path, std::string bytes);

  // Scripted answers (see script.h). A request whose signature is refused gets its 401 and
  // consumes nothing.
  void enqueue(const Match& m, Reply r);
  void enqueue(const Match& m, std::vector<Reply> replies);
  void handle(const Match& m, Handler h);
  void clearScripts();

  // Recording.
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const Predicate& pred) const;
  void clearRequests();
  std::optional<Recorded> waitFor(const Predicate& pred,
                                  std::chrono::steady_clock::time_point deadline) const;
  std::optional<Recorded> waitFor(const Predicate& pred, std::chrono::milliseconds timeout) const;
  std::vector<Recorded> waitForCount(const Predicate& pred, std::size_t count,
                                     std::chrono::milliseconds timeout) const;
  // Called for each request once it is recorded, before its answer is sent (outside any lock).
  void onRequest(std::function<void(const Recorded&)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Predicates for waitFor.
Predicate onRoute(Route r);
Predicate onPath(std::string path);

}  // namespace cloudsim
