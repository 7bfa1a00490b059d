#pragma once
// An HTTP/3 client transport: one connection per origin, dialled on demand and shared by every
// request to that origin (each request a stream of its own), replaced once it died or the server
// sent GOAWAY. Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "component/http/client.h"
#include "transport/quic/h3/session.h"

namespace lunvo::transport::quic::h3 {

namespace http = ::lunvo::component::http;

// Dials the QUIC connection for an origin ("host:port" as the URL gives it).
using DialFunc = std::function<Task<Result<transport::quic::ConnectionPtr>>(Context ctx, std::string authority)>;

struct TransportOptions {
  DialFunc Dial;
  size_t MaxBodySize = 64 << 20;
};

// RoundTrip with only_cached and no connection for the origin.
const Error& ErrNoCachedConn();  // "http3: no cached connection was available"
// A request sent as 0-RTT data that the server refused to take early (joined with the
// request's own error).
const Error& ErrEarlyDataRejected();  // "0-RTT rejected"
// RoundTrip after Close.
const Error& ErrTransportClosed();  // "http3: transport is closed"

class Transport {
public:
  explicit Transport(TransportOptions o) : opt_(std::move(o)) {}
  ~Transport() { (void)Close(); }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends req and reads the whole response. The method "GET_0RTT" is a GET that may travel as
  // 0-RTT data before the handshake completes; every other request waits for the handshake.
  // only_cached: use an open connection or fail with ErrNoCachedConn(). Ends with ctx.
  Task<Result<http::Response>> RoundTrip(Context ctx, http::Request req, bool only_cached = false);
  // Closes the connections that carry no request.
  void CloseIdleConnections();
  // Closes every connection; later round trips fail with ErrTransportClosed().
  Result<void> Close();
  int DialsForTest() const { return dials_.load(); }
  // GET_0RTT requests answered on a connection whose 0-RTT data the server took.
  int EarlyRequestsForTest() const { return early_.load(); }

private:
  Task<Result<http::Response>> roundTrip(http::Request req, bool only_cached);
  Task<Result<http::Response>> exchange(SessionPtr s, http::Request req);
  Task<Result<SessionPtr>> session(const std::string& key, bool only_cached);

  TransportOptions opt_;
  std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;  // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::atomic<int> dials_{0};
  std::atomic<int> early_{0};
};

}  // namespace lunvo::transport::quic::h3
