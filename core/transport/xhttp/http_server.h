#pragma once
// The HTTP server side XHTTP runs on: one accepted connection served as HTTP/1.1 (one request,
// then the connection closes) or HTTP/2 (every stream a request), each request handed to the
// handler as a ServerExchange whose response may stream while its body is still being read.

#include <string>

#include "common/base/netconn.h"
#include "component/h2/session.h"
#include "transport/xhttp/http.h"

namespace lunvo::transport::xhttp {

// What holds an HTTP/2 connection open (HTTP/1.1 connections read their head under the
// connection's own deadline and carry one request).
struct ServeOptions {
  // The connection ends at this time unless one of its requests was authenticated before
  // (ServerExchange::Authenticated); kNoDeadline: none.
  Deadline HandshakeDeadline = kNoDeadline;
  // After that, it ends once it has had no request in progress for this long; zero: never.
  std::chrono::steady_clock::duration IdleTimeout{0};
};

Task<void> ServeHTTP1(NetConnPtr conn, Handler handler);
Task<void> ServeHTTP2(NetConnPtr conn, Handler handler, ServeOptions opts = {});
// One request stream of an HTTP/2 session served by someone else (a server whose other routes
// take the rest); ctx ends with that session.
Task<void> ServeHTTP2Stream(component::h2::StreamPtr s, Handler handler, Context ctx);
// By the negotiated ALPN ("h2": HTTP/2; "http/1.1": HTTP/1.1); without one, HTTP/2 when the
// connection starts with its preface (clear text by prior knowledge), else HTTP/1.1.
Task<void> ServeHTTP(NetConnPtr conn, std::string alpn, Handler handler, ServeOptions opts = {});

}  // namespace lunvo::transport::xhttp
