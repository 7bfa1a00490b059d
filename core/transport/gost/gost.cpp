#include "transport/gost/gost.h"

#include "component/http/tls_conn.h"
#include "common/net/forwarding_conn.h"
#include "transport/smux/smux.h"
#include "transport/v2rayplugin/websocket.h"

namespace lunvo::transport::gost {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// The one stream of an smux session of its own: closing it closes the stream, then the session.
class muxConn final : public common::net::ForwardingConn {
public:
  muxConn(NetConnPtr&& stream, smux::SessionPtr session)
      : BasicForwardingConn(std::move(stream)), session_(std::move(session)) {}
  ~muxConn() override { (void)Close(); }
  Result<void> Close() override {
    auto r = inner_->Close();
    (void)session_->Close();
    return r;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  smux::SessionPtr session_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return out;  // not a valid name: left as given
  }
  bool upper = true;
  for (auto& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

component::tls::Config BaseTLSConfig(const Option& o, bool skipCertVerify) {
  component::tls::Config c;
  c.ServerName = o.Host;
  for (const auto& [k, v] : o.Headers) {
    if (CanonicalHeaderKey(k) == "Host" && !v.empty()) c.ServerName = v;
  }
  c.InsecureSkipVerify = skipCertVerify;
  c.NextProtos = {"http/1.1"};
  return c;
}

Task<Result<NetConnPtr>> NewGostWebsocket(NetConnPtr conn, Option o) {
  if (o.TLS) {
    auto t = co_await component::http::ClientHandshake(std::move(conn), *o.TLS);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : o.Headers) headers[CanonicalHeaderKey(k)] = v;
  v2rayplugin::WebsocketOption ws{.Host = o.Host, .Path = o.Path, .Headers = std::move(headers), .HttpUpgrade = false};
  auto c = co_await v2rayplugin::DialWebsocket(std::move(conn), std::move(ws));
  if (!c) co_return Fail(c.error());
  if (!o.Mux) co_return std::move(*c);
  // One session per connection, keep-alive off, with the multiplexer's usual buffers.
  smux::Config cfg;
  cfg.Version = 1;
  cfg.KeepAliveDisabled = true;
  cfg.MaxFrameSize = 32768;
  cfg.MaxReceiveBuffer = 4194304;
  cfg.MaxStreamBuffer = 65536;
  auto session = smux::Client(std::move(*c), cfg);
  if (!session) co_return Fail(session.error());
  auto stream = co_await (*session)->OpenStream();
  if (!stream) {
    (void)(*session)->Close();
    co_return Fail(stream.error());
  }
  co_return NetConnPtr(std::make_unique<muxConn>(std::move(*stream), std::move(*session)));
}

}  // namespace lunvo::transport::gost
