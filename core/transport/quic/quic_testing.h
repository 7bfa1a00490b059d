#pragma once
// Test support for the QUIC layer: certificates, loopback sockets, our server with a handler per
// connection (an echo server among them) and bounded runs. Linked by tests only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "component/tls/tls_testing.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::quic::quictest {

// A root, an intermediate and a leaf for "localhost" and 127.0.0.1.
struct Pki {
  Pki();
  component::tls::Config ServerTls(std::vector<std::string> alpn) const;
  // Trusts the root, names "localhost".
  component::tls::Config ClientTls(std::vector<std::string> alpn) const;
  component::tls::tlstest::Pki pki;
};

// A UDP socket on 127.0.0.1 with a port of its own.
NetPacketConnPtr NewLoopbackSocket();
std::vector<std::byte> RandomBytes(size_t n);
std::string Sha256(const std::vector<std::byte>& data);

using Handler = std::function<Task<void>(ConnectionPtr)>;
struct TestServer {
  ~TestServer();
  // Shared with the accept loop, which may still be waking after the server is dropped.
  std::shared_ptr<Listener> listener;
  AddrPort addr;
};
std::unique_ptr<TestServer> StartServer(component::tls::Config tlsCfg, Config cfg, Handler h);
// As StartServer, on a socket of the caller's (a wrapper that watches the packets, say).
std::unique_ptr<TestServer> StartServerOn(NetPacketConnPtr pc, component::tls::Config tlsCfg, Config cfg, Handler h);
// Echoes every stream (its end too) and every datagram.
std::unique_ptr<TestServer> StartEchoServer(component::tls::Config tlsCfg, Config cfg);
// Reads each stream to its end, answers with the count of bytes read in decimal and ends.
Task<void> CountingHandler(ConnectionPtr c);

Task<Result<std::string>> ReadAll(NetConn& c);
// Writes data on a new stream (writing and reading at once), ends it and reads the echo to its end.
Task<Result<std::vector<std::byte>>> EchoThrough(Connection& c, std::vector<std::byte> data);
Task<Result<bool>> EchoCheck(ConnectionPtr c, std::vector<std::byte> data);
Task<Result<std::vector<std::byte>>> ReceiveOne(Connection& c);

namespace detail {
template <typename T>
struct TaskValue;
template <typename T>
struct TaskValue<Task<T>> {
  using type = T;
};
template <typename R>
Task<R> bounded(std::chrono::steady_clock::duration limit, std::function<Task<R>()> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (op() || Sleep(limit));
  if (r.index() == 1) co_return Fail("test timed out");
  co_return std::move(std::get<0>(r));
}
}  // namespace detail

// Runs op (a coroutine giving a Result) on an io thread within limit; a run past it fails with
// "test timed out". op stays alive for the run.
template <typename F>
auto RunBounded(std::chrono::steady_clock::duration limit, F op) {
  using R = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
  std::function<Task<R>()> fn = std::move(op);
  return RunSync(DefaultRuntime().ConnIo(), detail::bounded<R>(limit, std::move(fn)));
}

}  // namespace lunvo::transport::quic::quictest
