#include "hub.h"

#include "core_file.h"
#include "core_user.h"
#include "start_check.h"
#include "start_params.h"
#include "token.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace lunvo::helper {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";

Response reply(const Request& req, http::status status, std::string body,
               std::optional<std::string_view> content_type = kTextUtf8) {
  Response res{status, req.version()};
  if (content_type) {
    res.set(http::field::content_type, *content_type);
  }
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    // A HEAD answer announces the length but carries no body.
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  return res;
}

asio::awaitable<Response> runBody(std::function<Response()> work) { co_return work(); }

}  // namespace

std::optional<Route> MatchRoute(std::string_view target) {
  const auto query = target.find('?');
  const auto path = target.substr(0, query);
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  const auto rest = path.substr(1);
  const auto segment = rest.substr(0, rest.find('/'));
  if (segment == "ping") return Route::Ping;
  if (segment == "start") return Route::Start;
  if (segment == "stop") return Route::Stop;
  if (segment == "logs") return Route::Logs;
  return std::nullopt;
}

Hub::Hub(asio::thread_pool& blocking, CoreSupervisor& supervisor, LogRing& log,
         std::filesystem::path core_path, AccessPolicy policy)
    : blocking_(blocking), supervisor_(supervisor), log_(log), core_path_(std::move(core_path)),
      policy_(policy) {}

asio::awaitable<Response> Hub::Handle(Request req, std::optional<uid_t> peer_uid) {
  // A relay run by anybody (the core's own proxy, a socat) connects on its owner's socket: the
  // uid alone does not tell who sent a request, the token does.
  const auto token = req.find(kTokenHeader);
  if (!peer_uid || !policy_.Allows(*peer_uid) || token == req.end() ||
      !TokenEquals(token->value(), policy_.token)) {
    co_return reply(req, http::status::forbidden, "This service serves only the user who installed it");
  }
  // Requests from web pages carry the page's Host, also after its name was rebound to us.
  const auto host = req.find(http::field::host);
  if (host == req.end() || host->value() != kHelperHost || req.count(http::field::host) != 1) {
    co_return reply(req, http::status::forbidden, "Requests from web pages are not served");
  }
  // Browsers add Origin to every cross-site request and to every POST: no web page may drive
  // the helper, not even through a name that resolves to the loopback address.
  if (req.find(http::field::origin) != req.end()) {
    co_return reply(req, http::status::forbidden, "Requests from web pages are not served");
  }
  const auto route = MatchRoute(req.target());
  if (!route) {
    co_return reply(req, http::status::not_found, "", std::nullopt);
  }
  switch (*route) {
    case Route::Ping:
      co_return reply(req, http::status::ok, std::string(kHelperVersion));
    case Route::Logs:
      co_return reply(req, http::status::ok, log_.Joined(), "text/plain");
    case Route::Start:
    case Route::Stop:
      break;
  }
  if (req.method() != http::verb::post) {
    auto res = reply(req, http::status::method_not_allowed, "Only POST is accepted here");
    res.set(http::field::allow, "POST");
    co_return res;
  }
  const uid_t uid = *peer_uid;
  const bool is_start = *route == Route::Start;
  std::function<Response()> work = [this, req = std::move(req), uid, is_start]() {
    return is_start ? start(req, uid) : stop(req);
  };
  auto op = asio::co_spawn(blocking_.get_executor(), runBody(std::move(work)), asio::use_awaitable);
  Response res = co_await std::move(op);
  co_return res;
}

Response Hub::start(const Request& req, uid_t peer_uid) {
  if (const auto ct = req.find(http::field::content_type); ct != req.end()) {
    if (!IsJsonContentType(ct->value())) {
      return reply(req, http::status::unsupported_media_type, "The request's content-type is not supported");
    }
  }
  auto params = ParseStartParams(req.body());
  if (!params) {
    return reply(req, http::status::bad_request, "Request body deserialize error: " + params.error());
  }
  if (auto ok = CheckCorePath(params->path, core_path_); !ok) {
    return reply(req, http::status::bad_request, "Request check error: " + ok.error());
  }
  if (auto ok = CheckCoreArg(params->arg, peer_uid); !ok) {
    return reply(req, http::status::bad_request, "Request check error: " + ok.error());
  }
  // The core never runs as root: it runs as the installing user, and without one it does not run.
  if (!policy_.allowed_uid || *policy_.allowed_uid == 0) {
    return reply(req, http::status::forbidden,
                 "refusing to start the core: no installing user is configured (LUNVO_HELPER_ALLOWED_UID), "
                 "and the core never runs as root");
  }
  auto user = ResolveCoreUser(*policy_.allowed_uid);
  if (!user) {
    return reply(req, http::status::internal_server_error, "refusing to start the core: " + user.error());
  }
  // A file that cannot be opened is left to the start itself, which reports the system's error
  // after stopping the running core.
  auto file = OpenCheckedCore(core_path_);
  if (!file && file.error().unsafe) {
    return reply(req, http::status::forbidden, file.error().reason);
  }
  const auto program = file ? std::expected<CoreFile, int>(std::move(*file))
                            : std::expected<CoreFile, int>(std::unexpected(file.error().err));
  auto started = supervisor_.Start(program, params->arg, *user);
  return reply(req, http::status::ok, started ? std::string() : started.error());
}

Response Hub::stop(const Request& req) {
  auto stopped = supervisor_.Stop();
  if (!stopped) {
    return reply(req, http::status::internal_server_error, stopped.error());
  }
  return reply(req, http::status::ok, "");
}

}  // namespace lunvo::helper
