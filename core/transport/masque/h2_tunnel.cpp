#include "transport/masque/h2_tunnel.h"

#include <charconv>

#include <fmt/format.h>

#include "component/http/reason.h"
#include "log/log.h"
#include "transport/masque/service.h"
#include "transport/masque/uri.h"

namespace lunvo::transport::masque {

namespace h2 = component::h2;

H2DatagramStream::H2DatagramStream(h2::StreamPtr stream) : stream_(std::move(stream)), buf_(16 * 1024) {}

Task<Result<void>> H2DatagramStream::SendDatagram(std::span<const uint8_t> value) {
  auto guard = co_await writeMu_.Scoped();
  if (!guard) co_return Fail(errors::Canceled());
  const auto capsule = EncodeServiceDatagram(value);
  auto w = co_await stream_->Write(std::as_bytes(std::span(capsule)));
  if (!w) co_return Fail(Errorf("connect-ip: failed to send datagram capsule: %w", w.error()));
  co_return Result<void>{};
}

Task<Result<std::vector<uint8_t>>> H2DatagramStream::ReceiveDatagram() {
  auto guard = co_await readMu_.Scoped();
  if (!guard) co_return Fail(errors::Canceled());
  for (;;) {
    auto next = NextServicePacket(reader_);
    if (!next) co_return Fail(next.error());
    if (*next) co_return std::move(**next);
    auto n = co_await stream_->Read(buf_);
    if (!n) {
      if (n.error().Is(errors::EOF_())) {
        // A body that ends between capsules ends the tunnel cleanly; inside one it is cut off.
        if (auto fin = reader_.Finish(); !fin) co_return Fail(fin.error());
      }
      co_return Fail(n.error());
    }
    reader_.Feed(std::span(reinterpret_cast<const uint8_t*>(buf_.data()), *n));
  }
}

Result<void> H2DatagramStream::Close() {
  stream_->CloseWrite();
  stream_->Reset();
  return {};
}

Error H2IpConn::closeErr() const {
  std::lock_guard lk(mu_);
  return closeErr_;
}

Task<Result<std::vector<uint8_t>>> H2IpConn::ReadPacket() {
  for (;;) {
    if (auto e = closeErr()) co_return Fail(e);
    auto p = co_await str_->ReceiveDatagram();
    if (!p) {
      // A receive that fails ends the tunnel; after our own close the caller sees the close.
      auto closed = closeErr();
      (void)Close();
      co_return Fail(closed ? closed : p.error());
    }
    if (auto ok = CheckIncomingPacket(*p); !ok) {
      log::Debugln("dropping proxied packet: {}", ok.error().message());
      continue;
    }
    co_return std::move(*p);
  }
}

Task<Result<std::vector<uint8_t>>> H2IpConn::WritePacket(std::vector<uint8_t> packet) {
  if (auto e = closeErr()) co_return Fail(e);
  if (auto ok = PrepareOutgoingPacket(packet); !ok) {
    log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), ok.error().message());
    co_return std::vector<uint8_t>{};
  }
  auto s = co_await str_->SendDatagram(packet);
  if (!s) {
    if (auto e = closeErr()) co_return Fail(e);
    co_return Fail(s.error());
  }
  co_return std::vector<uint8_t>{};
}

Result<void> H2IpConn::Close() {
  {
    std::lock_guard lk(mu_);
    if (!closeErr_) closeErr_ = errors::NetClosed();
  }
  return str_->Close();
}

namespace {

int StatusOf(const h2::Headers& h) {
  const auto s = h2::HeaderValue(h, ":status");
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string StatusText(int status) {
  const auto reason = component::http::ReasonPhrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

Task<Result<h2::Headers>> AwaitHead(h2::StreamPtr stream) { co_return co_await stream->Head(); }

bool LoginRefused(const Error& e) {
  for (Error cur = e; cur; cur = cur.Unwrap()) {
    if (cur.message().find("tls: access denied") != std::string::npos) return true;
    for (const auto& j : cur.Joined())
      if (LoginRefused(j)) return true;
  }
  return false;
}

}  // namespace

Task<Result<std::unique_ptr<H2IpConn>>> DialH2(Context ctx, std::shared_ptr<h2::Session> conn, std::string uriTemplate,
                                                 h2::Headers header, H2Response* response) {
  auto url = TunnelUrl(uriTemplate);
  if (!url) co_return Fail(url.error());
  // A plain CONNECT names only the authority; the service reads its protocol from a header.
  h2::Headers req{{":method", "CONNECT"}, {":authority", AuthorityFromURL(*url)}};
  for (auto& [k, v] : header) {
    std::string name = k;
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // An empty value stands for a header that is not to be sent at all (no user agent).
    if (v.empty()) continue;
    req.emplace_back(std::move(name), v);
  }
  auto stream = conn->Open(req, true);
  if (!stream) co_return Fail(Errorf("connect-ip: failed to create request: %w", stream.error()));
  // The caller's context bounds the wait for the response head only.
  auto head = co_await WithContext(ctx, AwaitHead(*stream));
  if (!head) {
    (*stream)->Reset();
    co_return Fail(Errorf("connect-ip: failed to send request: %w", head.error()));
  }
  const int status = StatusOf(*head);
  if (response) *response = H2Response{status, *head};
  if (status < 200 || status > 299) {
    (*stream)->Reset();
    co_return Failf("connect-ip: server responded with {}", status);
  }
  co_return std::make_unique<H2IpConn>(std::make_unique<H2DatagramStream>(std::move(*stream)));
}

Task<Result<H2Tunnel>> ConnectTunnelH2(Context ctx, const H2Transport& transport, std::string uriTemplate) {
  h2::Headers header{{"User-Agent", ""}, {"cf-connect-proto", std::string(kServiceProtocol)}, {"pq-enabled", "false"}};
  auto conn = co_await transport.DialTls(ctx);
  if (!conn) {
    if (LoginRefused(conn.error())) co_return Fail(Error::Wrap(std::string(kLoginFailed), conn.error()));
    co_return Fail(Errorf("connect-ip: failed to create client connection: %w", conn.error()));
  }
  auto session = h2::Session::Client(std::move(*conn));
  H2Response resp;
  auto ip = co_await DialH2(ctx, session, std::move(uriTemplate), std::move(header), &resp);
  if (!ip) {
    session->Close();
    if (LoginRefused(ip.error())) co_return Fail(Error::Wrap(std::string(kLoginFailed), ip.error()));
    co_return Fail(Errorf("failed to dial connect-ip over HTTP/2: %w", ip.error()));
  }
  if (resp.status != 200) {
    (void)(*ip)->Close();
    session->Close();
    co_return Failf("failed to dial connect-ip: {}", StatusText(resp.status));
  }
  co_return H2Tunnel{std::move(session), std::move(*ip)};
}

}  // namespace lunvo::transport::masque
