#pragma once
// The simple-obfs TLS disguise: the client's first write rides in the session-ticket extension
// of a fake TLS 1.2 ClientHello, the server's first write in a fake ServerHello flight; every
// later write is a TLS application-data record of at most 16384 bytes.

#include <span>
#include <string>
#include <vector>

#include "common/base/netconn.h"

namespace lunvo::transport::simpleobfs {

NetConnPtr NewTLSObfs(NetConnPtr&& conn, std::string server);
NetConnPtr NewTLSObfsServer(NetConnPtr&& conn);

// The hello records, exposed for tests.
std::vector<std::byte> MakeClientHello(std::span<const std::byte> payload, std::string_view host);
std::vector<std::byte> MakeServerHello(std::span<const std::byte> payload);

}  // namespace lunvo::transport::simpleobfs
