/*
 * Turns recorded requests into JSON entries, keeps a bounded list of them, and hooks the page's
 * files and API onto the simulator's HTTP server. A GET of api/state returns the entries above the
 * caller's last sequence number together with the controls' state. A POST to api/ plus a word is
 * parsed into a JSON object and passed through handleChange to Controls. Handlers that serve
 * files, state or changes run fromThisPage before anything else; the redirect and the 404 handlers
 * don't. History takes its own lock, so requests can be added while the page polls.
 */
#include "cloudsim/viewer.h"

#include <httplib.h>

#include <charconv>

#include "cloudsim/bodyview.h"
#include "cloudsim/page.h"

namespace cloudsim {
namespace {

using agent::utils::json::Json;

// Page changes are small forms; anything bigger is not from the page.
constexpr std::size_t MAX_API_BODY = 16 * 1024;
// The error text in handleChange repeats this limit as a literal, so change both together.
constexpr std::int64_t MAX_PAUSE_SECONDS = 3600;

std::string verdictName(const Verification& v) {
  switch (v.verdict) {
    case Verification::Verdict::Accepted:
      return "accepted";
    case Verification::Verdict::Rejected:
      return "rejected";
    case Verification::Verdict::Unchecked:
      break;
  }
  return "unchecked";
}

// Called by reply and by the file handlers, so JSON errors carry the same headers as pages.
// no-store keeps a poll from being answered out of the browser's cache.
void secure(httplib::Response& res) {
  // Everything the page needs comes from here; nothing inline runs, nothing outside loads.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                 "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

void reply(httplib::Response& res, int status, const Json& body) {
  secure(res);
  res.status = status;
  res.set_content(agent::utils::json::dump(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  reply(res, status, Json{{"error", why}});
}

bool fromThisPage(const httplib::Request& req, int port, bool change) {
  const std::string p = std::to_string(port);
  const std::string host = req.get_header_value("Host");
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
  }
  if (!change) return true;
  // The simulator hides Content-Type from httplib (server.cpp); either name may carry it.
  std::string type = req.get_header_value("X-Cloudsim-Hidden-Content-Type");
  if (type.empty()) type = req.get_header_value("Content-Type");
  // A cross-site form can send only form types; JSON needs a preflight nobody here answers.
  return type.starts_with("application/json");
}

// Callers test for an empty result, so a missing field and an empty one are treated alike.
std::string str(const Json& obj, const char* key) {
  auto v = agent::utils::json::getString(obj, key);
  return v ? *v : std::string();
}

// Starts status at 400 so that each early return for bad input needs only its error text; success,
// a full queue and an unknown name set their own code.
Json handleChange(const std::string& what, const Json& in, Controls& c, int& status) {
  status = 400;
  if (what == "pause") {
    auto mode = pauseModeNamed(str(in, "mode"));
    auto seconds = agent::utils::json::getInt(in, "seconds", 0);
    std::string route = str(in, "route");
    // Stays empty for both a missing route and "all", which tells pause that no single endpoint
    // was picked.
    std::optional<Route> only;
    if (!route.empty() && route != "all") {
      only = routeNamed(route);
      if (!only) return {{"error", "unknown endpoint " + route}};
    }
    if (!mode) return {{"error", "mode must be 503, hang or close"}};
    if (!seconds || *seconds < 1 || *seconds > MAX_PAUSE_SECONDS)
      return {{"error", "seconds must be 1 to 3600"}};
    // Reached only after route, mode and seconds have all passed, so a bad request leaves the
    // current pause as it was.
    c.pause(*mode, std::chrono::seconds(*seconds), only);
  } else if (what == "resume") {
    c.resume();
  } else if (what == "push") {
    // The first match wins: a body with both log and metrics objects pushes only the log part, and
    // clear is looked at only when neither is an object.
    if (const Json* log = agent::utils::json::find(in, "log"); log && log->is_object()) {
      auto enable = agent::utils::json::getBool(*log, "enable", true);
      if (!enable) return {{"error", "log.enable must be true or false"}};
      std::string group = str(*log, "group"), topic = str(*log, "topic");
      c.pushLogConfig(*enable, str(*log, "path"), group.empty() ? "demo-group" : group,
                      topic.empty() ? "demo-topic" : topic);
    } else if (const Json* m = agent::utils::json::find(in, "metrics"); m && m->is_object()) {
      auto enable = agent::utils::json::getBool(*m, "enable", true);
      if (!enable) return {{"error", "metrics.enable must be true or false"}};
      c.pushMetricsSwitch(*enable);
    } else if (agent::utils::json::getBool(in, "clear").value_or(false)) {
      c.clearPushes();
    } else {
      return {{"error", "push wants log, metrics or clear"}};
    }
  } else if (what == "task") {
    std::optional<std::string> invocation;
    // A non-empty cancel takes precedence, and any command in the same body is then ignored.
    if (std::string cancel = str(in, "cancel"); !cancel.empty()) {
      invocation = c.queueCancelTask(cancel);
    } else {
      std::string command = str(in, "command");
      auto timeout = agent::utils::json::getInt(in, "timeout", 60);
      if (command.empty()) return {{"error", "a task needs a command"}};
      if (!timeout || *timeout < 1) return {{"error", "timeout must be a positive number"}};
      invocation = c.queueShellTask(command, str(in, "work_path"), *timeout, str(in, "cron"));
    }
    if (!invocation) {
      status = 429;
      return {{"error", "too many tasks wait for the next pull"}};
    }
    status = 200;
    // Returns here rather than at the shared end because the caller also needs the new invocation
    // id.
    return {{"ok", true}, {"invocation_id", *invocation}};
  } else {
    status = 404;
    return {{"error", "no such control"}};
  }
  status = 200;
  return {{"ok", true}};
}

}  // namespace

Json historyEntry(const Recorded& r, const std::string& note) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.received.time_since_epoch()).count();
  const std::string* encoding = r.header("Content-Encoding");
  // The key field is empty when no access key was recorded, so "permanent" never appears for a
  // request without one. The bytes field counts the raw body.
  Json e = {{"seq", r.seq},
            {"time_ms", ms},
            {"method", r.method},
            {"target", r.target},
            {"endpoint", routeName(r.route)},
            {"status", r.status},
            {"verdict", verdictName(r.verification)},
            {"reason", r.verification.reason},
            {"key", r.verification.accessKey.empty()
                        ? ""
                        : (r.verification.temporaryKey ? "temporary" : "permanent")},
            {"access_key", r.verification.accessKey},
            {"source_port", r.sourcePort},
            {"bytes", r.rawBody.size()},
            {"encoding", encoding ? *encoding : std::string()},
            {"note", note},
            {"view", viewOf(r)}};
  return e;
}

// The entry is built before the lock is taken, so rendering a large body doesn't hold up
// newerThan. At capacity 200, the 201st entry pushes out the oldest.
void History::add(const Recorded& r, const std::string& note) {
  Json e = historyEntry(r, note);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(e));
  while (entries_.size() > capacity_) entries_.pop_front();
}

// Walks back from the newest entry and stops at the first one not above after: with 5, 6, 7 stored
// and after 5, it returns 7, 6. This relies on entries being added in rising seq order.
Json History::newerThan(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((*it)["seq"].get<std::uint64_t>() <= after) break;
    out.push_back(*it);
  }
  return out;
}

// The handlers keep a reference to viewer, so it must outlive their use by the server. The port is
// asked for on each request, so it need not be known when the routes are installed.
void installPage(httplib::Server& server, Viewer& viewer, std::function<int()> port) {
  const std::string base(PAGE_PATH);  // "/_sim/"
  auto file = [port](std::string_view body, const char* type) {
    return [port, body, type](const httplib::Request& req, httplib::Response& res) {
      if (!fromThisPage(req, port(), false)) return refuse(res, 403, "not from this page");
      secure(res);
      res.set_header("X-Frame-Options", "DENY");
      res.set_content(std::string(body), type);
    };
  };
  server.Get(base.substr(0, base.size() - 1),
             [base](const httplib::Request&, httplib::Response& res) { res.set_redirect(base); });
  server.Get(base, file(PAGE_HTML, "text/html; charset=utf-8"));
  server.Get(base + "page.css", file(PAGE_CSS, "text/css; charset=utf-8"));
  server.Get(base + "page.js", file(PAGE_JS, "text/javascript; charset=utf-8"));
  server.Get(base + "favicon.svg", file(PAGE_ICON, "image/svg+xml"));
  server.Get(base + "api/state",
             [&viewer, port](const httplib::Request& req, httplib::Response& res) {
               if (!fromThisPage(req, port(), false)) return refuse(res, 403, "not from this page");
               std::uint64_t after = 0;
               const std::string a = req.get_param_value("after");
               // A missing, non-numeric or overflowing value leaves after at 0, which asks for
               // everything numbered from 1 up.
               std::from_chars(a.data(), a.data() + a.size(), after);
               reply(res, 200,
                     Json{{"requests", viewer.history.newerThan(after)},
                          {"controls", viewer.controls.state()}});
             });
  server.Post(base + "api/([a-z]+)",
              [&viewer, port](const httplib::Request& req, httplib::Response& res) {
                if (!fromThisPage(req, port(), true)) return refuse(res, 403, "not from this page");
                if (req.body.size() > MAX_API_BODY) return refuse(res, 413, "too large");
                // An empty body counts as {}, so a change without parameters, such as resume,
                // needs none; the JSON content type is still required.
                auto in = req.body.empty() ? agent::utils::Result<Json>(Json::object())
                                           : agent::utils::json::parse(req.body);
                if (!in || !in->is_object())
                  return refuse(res, 400, "the body must be a JSON object");
                int status = 200;
                Json out = handleChange(req.matches[1], *in, viewer.controls, status);
                reply(res, status, out);
              });
  // Anything else under the page's path is not the agent's either.
  auto missing = [](const httplib::Request&, httplib::Response& res) {
    refuse(res, 404, "no such page");
  };
  // httplib tries handlers in the order they were registered, so these catch-alls must stay last
  // or they would hide the routes above.
  server.Get(base + ".*", missing);
  server.Post(base + ".*", missing);
}

}  // namespace cloudsim
