#pragma once
// The protocol servers this build offers (shadowsocks, vmess, vless, trojan, sudoku, anytls,
// mieru, tuic, hysteria2, hysteria2-realm): one table of the `Server()` registrations their folders give, generated from the
// list in this package's CMakeLists.txt. LunvoCore registers the whole table once at start.

#include <span>
#include <string>
#include <vector>

#include "listener/inbound/server_runner.h"

namespace lunvo::listener::servers {

using ServerOf = inbound::ServerRegistration (*)();

// Registers every server of the table (runner and top-level slot); a second call changes nothing.
void RegisterServers();
// The kinds of the table, in its order.
std::vector<std::string> ServerKinds();

namespace detail {
std::span<const ServerOf> Table();  // generated from the CMake list
}

}  // namespace lunvo::listener::servers
