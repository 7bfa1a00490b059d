// The controller's route table and dispatch, its query decoding, and the engine and UI folder
// the routes are built for.

#include "hub/route/router.h"

#include "common/base/percent.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "log/log.h"

namespace lunvo::hub::route {
namespace {

// Builds the controller's route table from the settings and finds the handler for a request.
// buildRouter gathers control routes, wraps them in entries with auth and prefix flags, then adds
// the UI and DNS-over-HTTPS entries. dispatch walks those entries in order, using matchPattern and
// splitPath, and returns a handler or fills the reply itself. The engine and UI folder sit in one
// mutex-guarded State: handlers fetch the engine per request through CurrentEngine, while the
// folder is read once, when the router is built.
struct State {
  std::mutex mu;  // guards the fields below
  std::shared_ptr<Engine> engine;
  std::string uiFolder;
};
// A function-local static is built on first use, and thread-safely, so callers need no start-up
// order.
State& state() {
  static State s;
  return s;
}

}  // namespace

namespace {

// Query-component decoding: "+" is a blank; a broken escape drops the pair like a URL parser.
std::optional<std::string> unescapeQuery(std::string_view s) { return PercentDecode(s, {.plusIsSpace = true}); }

}  // namespace

// The first value of a repeated key wins, since try_emplace leaves an existing entry alone:
// "a=1&a=2&b" gives a="1" and b="".
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    // With no "&" left, q becomes empty and the loop ends after this part.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = unescapeQuery(part.substr(0, eq));
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out.try_emplace(*k, *v);
  }
  return out;
}

// Runs of "/" collapse, so "/a//b/" gives "a" and "b", and "/" gives nothing. The segments are
// views into p's characters and must not outlive them.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    segs.push_back(p.substr(i, j - i));
    i = j;
  }
  return segs;
}

namespace {

// Matches path against a route pattern; fills params.
bool matchPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  auto ps = splitPath(pattern);
  if (!ps.empty() && ps.back() == "*") {
    ps.pop_back();
    // The prefix must match; the rest is free.
    auto xs = splitPath(path);
    if (xs.size() < ps.size()) return false;
    for (size_t i = 0; i < ps.size(); ++i)
      if (ps[i] != xs[i]) return false;
    return true;
  }
  auto xs = splitPath(path);
  // A final "/" on a non-root path names another route ("/configs/" is not "/configs").
  if (path.size() > 1 && path.back() == '/') return false;
  if (xs.size() != ps.size()) return false;
  // Captures gather here first, so a mismatch in a later segment leaves the caller's params
  // unchanged.
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < ps.size(); ++i) {
    // The size check leaves a bare "{}" as literal text. "/group/{name}" against "/group/x" stores
    // name="x", without percent-decoding here.
    if (ps[i].size() > 2 && ps[i].front() == '{' && ps[i].back() == '}') {
      got[std::string(ps[i].substr(1, ps[i].size() - 2))] = std::string(xs[i]);
    } else if (ps[i] != xs[i]) {
      return false;
    }
  }
  params = std::move(got);
  return true;
}

}  // namespace

// Finds the handler; fills ex's reply when there is none.
Handler Router::dispatch(Exchange& ex) const {
  bool pathKnown = false;
  for (const auto& e : entries) {
    std::map<std::string, std::string> params;
    bool hit = false;
    if (e.mountPrefix) {
      const auto& p = e.route.pattern;
      // A prefix ends at a segment boundary: "/doh" takes "/doh" and "/doh/x" but not "/dohx".
      // Indexing at p.size() is in range because an equal path was already accepted and a longer
      // one starts with p.
      hit = ex.path == p || (ex.path.starts_with(p) && (p.back() == '/' || ex.path[p.size()] == '/'));
    } else {
      hit = matchPattern(e.route.pattern, ex.path, params);
    }
    if (!hit) continue;
    pathKnown = true;
    const std::string method(ex.req.method_string());
    // An empty route method accepts any method. On a mismatch the search goes on, as a later entry
    // may serve the same path; if none does, the reply is 405 rather than 404.
    if (!e.route.method.empty() && e.route.method != method) continue;
    if (e.auth && !authorized(ex)) {
      ex.Error(http::status::unauthorized, "Unauthorized");
      return nullptr;
    }
    ex.params = std::move(params);
    return e.route.handler;
  }
  if (pathKnown) {
    ex.res.result(http::status::method_not_allowed);
    ex.replied = true;
  } else {
    ex.Text(http::status::not_found, "404 page not found\n");
  }
  return nullptr;
}

namespace {

Task<void> hello(std::shared_ptr<Exchange> ex) {
  ex->JSON(http::status::ok, nlohmann::ordered_json{{"hello", "orvane"}});
  co_return;
}
Task<void> version(std::shared_ptr<Exchange> ex) {
  ex->JSON(http::status::ok, nlohmann::ordered_json{{"ulvi", true}, {"version", kVersion}});
  co_return;
}
Task<void> freeMemory(std::shared_ptr<Exchange> ex) {
  // The returned shared_ptr keeps the engine alive during the call, outside the lock. With no
  // engine set, the reply is still 200.
  if (auto e = CurrentEngine()) e->FreeMemory();
  ex->res.result(http::status::ok);
  ex->replied = true;
  co_return;
}
Task<void> debugIndex(std::shared_ptr<Exchange> ex) {
  // The run-time pages this platform offers: the process's own status and memory maps.
  std::ifstream in("/proc/self/status");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ex->Text(http::status::ok, body);
  co_return;
}
Task<void> forbidden(std::shared_ptr<Exchange> ex) {
  ex->Text(http::status::forbidden, "Forbidden\n");
  co_return;
}
Task<void> uiRedirect(std::shared_ptr<Exchange> ex) {
  ex->res.result(http::status::temporary_redirect);
  ex->res.set(http::field::location, "/ui/");
  ex->replied = true;
  co_return;
}

}  // namespace

std::shared_ptr<Router> buildRouter(const Config& cfg) {
  auto r = std::make_shared<Router>();
  r->cfg = cfg;
  std::vector<RouteEntry> control;
  control.push_back({"GET", "/", hello});
  control.push_back({"GET", "/version", version});
  AddControlRoutes(control, cfg);
  if (cfg.Secret.empty()) {
    // Replacing or restarting the executable is for a controller that knows its caller.
    for (auto& c : control) {
      // The handler is swapped and the route kept, so these paths answer 403 instead of 404. This
      // must follow AddControlRoutes, which fills the list, and precede the move into entries.
      if (c.pattern == "/restart" || c.pattern == "/upgrade" || c.pattern.starts_with("/upgrade/")) c.handler = forbidden;
    }
  }
  if (cfg.IsDebug) {
    control.push_back({"PUT", "/debug/gc", freeMemory});
    control.push_back({"", "/debug/*", debugIndex});
  }
  // The flags are auth, then mountPrefix: control routes need authorization and match by pattern.
  for (auto& c : control) r->entries.push_back({std::move(c), true, false});
  std::string ui;
  {
    std::lock_guard lk(state().mu);
    // Copied under the lock, so a later SetUIPath affects only routers built after it.
    ui = state().uiFolder;
  }
  if (!ui.empty()) {
    // "/ui" matches exactly and redirects to "/ui/", whose prefix entry serves the files. Neither
    // asks for authorization.
    r->entries.push_back({{"GET", "/ui", uiRedirect}, false, false});
    // ui is captured by value because the handler outlives this function.
    auto files = [ui](std::shared_ptr<Exchange> ex) { return uiFiles(std::move(ex), ui); };
    r->entries.push_back({{"GET", "/ui/", files}, false, true});
  }
  // The empty check guards front(); a value without a leading "/" adds no route.
  if (!cfg.DohServer.empty() && cfg.DohServer.front() == '/') {
    static const std::set<std::string> kTaken{"/", "/logs", "/traffic", "/memory", "/connections", "/configs",
                                              "/proxies", "/group", "/providers", "/rules", "/cache", "/dns",
                                              "/storage", "/restart", "/upgrade", "/debug", "/version"};
    // Trailing slashes are cut before the comparison, so "/dns/" counts as "/dns"; the size check
    // keeps "/" itself.
    std::string p = cfg.DohServer;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Only whole paths are compared: "/dns" is refused, "/dns/x" is not. "/ui" is reserved only
    // while a UI folder is set.
    if (kTaken.contains(p) || (!ui.empty() && p == "/ui")) {
      log::Errorln("External controller DoH path {} is already used by the controller", cfg.DohServer);
    } else {
      // The DNS-over-HTTPS path comes first so that it wins over the 404/405 of the table.
      r->entries.insert(r->entries.begin(), Router::Entry{{"", p, DohHandler()}, false, true});
    }
  }
  return r;
}

// Null until SetEngine has supplied an engine. The caller shares ownership, so a concurrent
// SetEngine cannot destroy the engine while it is in use.
std::shared_ptr<Engine> CurrentEngine() {
  std::lock_guard lk(state().mu);
  return state().engine;
}

void SetEngine(std::shared_ptr<Engine> engine) {
  std::lock_guard lk(state().mu);
  // If this drops the last reference to the previous engine, its destructor runs with mu held, so
  // it must not call back into CurrentEngine or SetEngine.
  state().engine = std::move(engine);
}

void SetUIPath(std::string folder) {
  std::lock_guard lk(state().mu);
  state().uiFolder = std::move(folder);
}

}  // namespace lunvo::hub::route
