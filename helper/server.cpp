#include "server.h"

#include "async.h"
#include "peer_uid.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace lunvo::helper {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(30);

std::optional<uid_t> peerUid(tcp::socket& socket) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t llen = sizeof local;
  socklen_t rlen = sizeof remote;
  if (::getsockname(socket.native_handle(), reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&remote), &rlen) != 0 ||
      local.sin_family != AF_INET || remote.sin_family != AF_INET) {
    return std::nullopt;
  }
  auto uid = TcpPeerUid(local, remote);
  if (!uid) {
    return std::nullopt;
  }
  return *uid;
}

Response readFailure(http::status status, const std::string& why) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = "Request body read error: " + why;
  res.prepare_payload();
  return res;
}

// After an answer sent before the whole request was read: end our side and read what the peer
// still sends, for a short while. Closing with unread data would reset the connection, and the
// peer would lose the answer.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(5));
  std::array<char, 4096> scratch{};
  std::size_t total = 0;
  while (total < 1024 * 1024) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_result);
    if (ec) break;
    total += n;
  }
}

asio::awaitable<void> serveConnection(tcp::socket socket, Hub* hub) {
  // Asked once per connection: the socket's owner cannot change while it stays open.
  const std::optional<uid_t> peer = peerUid(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_result);
    if (ec) {
      // A request whose head arrived but whose body could not be read still gets an answer.
      // (A declared length over the limit fails before the head counts as done.)
      if ((parser.is_header_done() && ec != beast::error::timeout) || ec == http::error::body_limit) {
        auto res = readFailure(ec == http::error::body_limit ? http::status::payload_too_large
                                                              : http::status::bad_request,
                               ec.message());
        stream.expires_after(kIdleTimeout);
        co_await http::async_write(stream, res, use_result);
        co_await drain(stream);
      }
      break;
    }
    auto op = hub->Handle(parser.release(), peer);
    Response res = co_await std::move(op);
    stream.expires_after(kIdleTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, use_result);
    if (wec || !res.keep_alive()) {
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::expected<tcp::acceptor, std::string> OpenListener(asio::io_context& io, std::uint16_t port) {
  auto failure = [](int err) {
    return std::unexpected("error creating server listener: " + std::system_category().message(err) +
                           " (os error " + std::to_string(err) + ")");
  };
  // Opened by hand to get SOCK_CLOEXEC from the start: a core started meanwhile on another
  // thread must never inherit the listening socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return failure(errno);
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(err);
  }
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return failure(ec.value());
  }
  return acceptor;
}

asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor, Hub* hub) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_result);
    if (ec == asio::error::operation_aborted) {
      co_return;
    }
    int fd = -1;
    if (!ec) {
      // accept4 sets close-on-exec atomically, which Asio's own accept does not.
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) {
        continue;
      }
    }
    if (fd < 0) {
      // Out of descriptors or memory: say so and give the system a moment.
      std::fprintf(stderr, "accept failed: %s\n",
                   ec ? ec.message().c_str() : std::system_category().message(errno).c_str());
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_result);
      continue;
    }
    tcp::socket socket(asio::make_strand(ex));
    beast::error_code aec;
    socket.assign(tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), aec);
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serveConnection(std::move(socket), hub), LogOnError{"connection"});
  }
}

}  // namespace lunvo::helper
