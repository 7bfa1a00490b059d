#pragma once

#include "hub.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace lunvo::helper {

// A listening socket on 127.0.0.1:`port` (IPv4 loopback only, backlog 128, close-on-exec).
// The error reads "error creating server listener: <reason>".
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::string> OpenListener(
    boost::asio::io_context& io, std::uint16_t port);

// Accepts connections until the acceptor is closed; each connection (close-on-exec, TCP
// no-delay) is served on a strand of its own with HTTP/1.1 keep-alive.
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor acceptor, Hub* hub);

}  // namespace lunvo::helper
