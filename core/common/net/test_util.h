#pragma once
// Loopback helpers shared by this package's tests.

#include <dirent.h>

#include <memory>
#include <string>
#include <utility>

#include "common/base/socket_conn.h"

namespace lunvo::common::net::testing_util {

using tcp = asio::ip::tcp;

// The span borrows the characters of s, which must outlive it.
inline std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline std::string text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A connected loopback pair (client, server) as TcpConns.
inline std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> tcpPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io);
  // The kernel completes this from the listen backlog, so one thread can connect first and accept
  // afterwards without deadlock.
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  return {std::make_unique<TcpConn>(std::move(c)), std::make_unique<TcpConn>(std::move(s))};
}

inline int openDescriptors() {
  // Also counts ".", ".." and the descriptor opendir holds, so 5 open give 8: compare results,
  // don't read them as totals.
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace lunvo::common::net::testing_util
