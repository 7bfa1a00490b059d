#include "listener/servers/servers.h"

#include <mutex>

namespace lunvo::listener::servers {

void RegisterServers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (ServerOf server : detail::Table()) (void)inbound::RegisterServer(server());
  });
}

std::vector<std::string> ServerKinds() {
  std::vector<std::string> kinds;
  for (ServerOf server : detail::Table()) kinds.emplace_back(server().kind);
  return kinds;
}

}  // namespace lunvo::listener::servers
