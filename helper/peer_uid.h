#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <expected>
#include <system_error>

namespace lunvo::helper {

// The uid that owns the TCP socket at the other end of a loopback IPv4 connection, asked of the
// kernel with one sock_diag request. `local` and `remote` are this end's addresses: the peer's
// socket is the one whose source is `remote` and whose destination is `local`.
// Fails when the kernel knows no such socket (it is not on this host) or when its owner has
// already closed it (the kernel then no longer knows the owner).
[[nodiscard]] std::expected<uid_t, std::error_code> TcpPeerUid(const sockaddr_in& local,
                                                              const sockaddr_in& remote);

}  // namespace lunvo::helper
