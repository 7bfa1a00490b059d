#include "transport/quic/h3/transport.h"

#include <algorithm>
#include <cctype>

namespace lunvo::transport::quic::h3 {

const Error& ErrNoCachedConn() {
  static const Error& e = *new Error(Error::New("http3: no cached connection was available"));
  return e;
}

const Error& ErrEarlyDataRejected() {
  static const Error& e = *new Error(Error::New("0-RTT rejected"));
  return e;
}

const Error& ErrTransportClosed() {
  static const Error& e = *new Error(Error::New("http3: transport is closed"));
  return e;
}

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

Task<Result<SessionPtr>> Transport::session(const std::string& key, bool only_cached) {
  co_await QuietCancellation();
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ErrTransportClosed());
    auto it = sessions_.find(key);
    if (it != sessions_.end() && it->second->Accepting()) co_return it->second;
    if (it != sessions_.end()) sessions_.erase(it);
  }
  if (only_cached) co_return Fail(ErrNoCachedConn());
  ++dials_;
  auto c = co_await opt_.Dial(Context{}, key);
  if (!c) co_return Fail(c.error());
  auto s = co_await Session::Client(*c);
  if (!s) {
    (void)(*c)->CloseWithError(0, "");
    co_return Fail(s.error());
  }
  std::lock_guard lk(mu_);
  if (closed_) {
    (*s)->Close();
    co_return Fail(ErrTransportClosed());
  }
  // Two requests that found no connection may both have dialled: the later one is kept, and
  // the other lives as long as the request that made it.
  sessions_[key] = *s;
  co_return *s;
}

// g++ 12 pairs Asio's frame allocator with the wrong delete in this ramp and warns; the frame's
// new and delete are Asio's own matching pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<http::Response>> Transport::roundTrip(http::Request req, bool only_cached) {
  co_await QuietCancellation();
  const bool early = req.Method == "GET_0RTT";
  const std::string key = req.Url.HostHeader();
  auto s = co_await session(key, only_cached);
  if (!s) co_return Fail(s.error());
  const auto before = (*s)->Connection()->State();
  const bool mayGoEarly = early && before.Used0RTT;
  auto r = co_await exchange(*s, std::move(req));
  // After the exchange the handshake is done (or failed): Used0RTT now tells whether the server
  // took early data.
  const auto after = (*s)->Connection()->State();
  if (r && mayGoEarly && after.Used0RTT) ++early_;
  if (r || !mayGoEarly) co_return r;
  if (after.HandshakeComplete && !after.Used0RTT) co_return Fail(Error::Join({ErrEarlyDataRejected(), r.error()}));
  co_return r;
}

Task<Result<http::Response>> Transport::exchange(SessionPtr s, http::Request req) {
  co_await QuietCancellation();
  const bool early = req.Method == "GET_0RTT";
  const std::string method = early ? "GET" : req.Method;
  if (!early) {
    auto hs = co_await s->Connection()->HandshakeComplete();
    if (!hs) co_return Fail(hs.error());
  }
  Headers h = {{":method", method},
               {":scheme", req.Url.Scheme.empty() ? std::string("https") : req.Url.Scheme},
               {":authority", req.Url.HostHeader()},
               {":path", req.Url.RequestURI()}};
  for (const auto& [k, v] : req.Headers) {
    // An empty value means the header is not sent (no User-Agent, for one).
    if (v.empty()) continue;
    h.emplace_back(lower(k), v);
  }
  const bool hasBody = !req.Body.empty();
  if (hasBody) h.emplace_back("content-length", std::to_string(req.Body.size()));
  auto st = co_await s->Open(std::move(h), hasBody);
  if (!st) co_return Fail(st.error());
  auto& stream = **st;
  if (hasBody) {
    auto w = co_await stream.Write(std::as_bytes(std::span(req.Body)));
    if (!w) co_return Fail(w.error());
    stream.CloseWrite();
  }
  auto head = co_await stream.Head();
  if (!head) co_return Fail(head.error());
  http::Response resp;
  const std::string status = HeaderValue(*head, ":status");
  resp.StatusCode = std::atoi(status.c_str());
  if (resp.StatusCode < 100 || resp.StatusCode > 999) co_return Fail("h3: malformed :status \"" + status + "\"");
  resp.Status = status;
  for (auto& [k, v] : *head) {
    if (!k.starts_with(":")) resp.Headers.emplace_back(k, v);
  }
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto n = co_await stream.Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) break;
      co_return Fail(http::BodyReadError(n.error()));
    }
    if (resp.Body.size() + *n > opt_.MaxBodySize)
      co_return Fail(http::BodyReadError(Error::New("h3: response body too large")));
    resp.Body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return resp;
}
#pragma GCC diagnostic pop

Task<Result<http::Response>> Transport::RoundTrip(Context ctx, http::Request req, bool only_cached) {
  co_await QuietCancellation();
  auto op = roundTrip(std::move(req), only_cached);
  co_return co_await WithContext(ctx, std::move(op));
}

void Transport::CloseIdleConnections() {
  std::vector<SessionPtr> idle;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->OpenStreams() == 0) {
        idle.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : idle) s->Close();
}

Result<void> Transport::Close() {
  std::map<std::string, SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(sessions_);
  }
  for (auto& [k, s] : all) s->Close();
  return {};
}

}  // namespace lunvo::transport::quic::h3
