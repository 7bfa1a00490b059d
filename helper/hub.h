#pragma once

#include "core_supervisor.h"
#include "log_ring.h"

#include "helper_version.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lunvo::helper {

namespace http = boost::beast::http;

inline constexpr std::uint16_t kHelperPort = 53725;
// The ping answer: seven decimal digits, shared with the application, which accepts the helper
// only when the body equals it exactly.
inline constexpr std::string_view kHelperVersion = LUNVO_HELPER_VERSION;
static_assert(kHelperVersion.size() == 7);
// Largest start-request body read; larger ones get 413.
inline constexpr std::uint32_t kMaxBody = 64 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

enum class Route { Ping, Start, Stop, Logs };

// The route of a request target: its first path segment (between the leading "/" and the next
// "/", the query excluded) equal to the route's word exactly; nothing is decoded.
[[nodiscard]] std::optional<Route> MatchRoute(std::string_view target);

// The one Host a request may name. A page of a rebound name (DNS rebinding) sends its own.
inline constexpr std::string_view kHelperHost = "127.0.0.1:53725";

// Who may use the endpoint: root and the one user recorded at install, nobody else, and only
// with the per-install token (which those two alone can read). The core runs as that user:
// without one, no core is started.
struct AccessPolicy {
  std::optional<uid_t> allowed_uid;
  std::string token;
  [[nodiscard]] bool Allows(uid_t uid) const { return uid == 0 || (allowed_uid && uid == *allowed_uid); }
};

// The endpoint's routes: ping, start, stop and logs.
class Hub {
public:
  // `blocking` runs the start and stop work, so that no network thread waits for a core.
  Hub(boost::asio::thread_pool& blocking, CoreSupervisor& supervisor, LogRing& log,
      std::filesystem::path core_path, AccessPolicy policy);

  // Answers one request from a peer whose socket belongs to `peer_uid` (none: unknown).
  boost::asio::awaitable<Response> Handle(Request req, std::optional<uid_t> peer_uid);

private:
  Response start(const Request& req, uid_t peer_uid);
  Response stop(const Request& req);

  boost::asio::thread_pool& blocking_;
  CoreSupervisor& supervisor_;
  LogRing& log_;
  std::filesystem::path core_path_;
  AccessPolicy policy_;
};

}  // namespace lunvo::helper
