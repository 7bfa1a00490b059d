/*
 * Opens authenticated TLS connections for a session pool and turns each proxy request into one
 * pooled stream. CreateProxy asks the pool for a stream; when no session is idle, the pool calls
 * back into createOutboundTLSConnection, which dials, sets up TLS and writes the preamble before
 * the pool gets the connection. One padding holder serves both the preambles and the pool's
 * sessions.
 */
#include "transport/anytls/client.h"

#include <openssl/sha.h>

#include "constant/version.h"

namespace lunvo::transport::anytls {

std::array<uint8_t, 32> PasswordHash(std::string_view password) {
  std::array<uint8_t, 32> h{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), h.data());
  return h;
}

std::vector<std::byte> BuildPreamble(const std::array<uint8_t, 32>& hash, const padding::Factory* scheme) {
  size_t n = 0;
  if (scheme) {
    auto sizes = scheme->GenerateRecordPayloadSizes(0);
    // The first entry can be the check mark (-1), which the test for a positive size turns into N
    // = 0. A size of 20000 is cut to 16350, written below as the bytes 63 and 222 (63 * 256 +
    // 222).
    if (!sizes.empty() && sizes[0] > 0) n = std::min(size_t(sizes[0]), kMaxPreamblePadding);
  }
  std::vector<std::byte> out(kPreambleFixed + n, std::byte{0});
  std::memcpy(out.data(), hash.data(), hash.size());
  out[32] = std::byte(n >> 8);
  out[33] = std::byte(n);
  return out;
}

std::string ClientName() { return std::string("Orvane/") + constant::kEngineVersion; }

// passwordSha256_ is declared before opt_, so the hash is taken while o.password is still intact;
// in the other order it would read a moved-from string.
Client::Client(ClientOptions o) : passwordSha256_(PasswordHash(o.password)), opt_(std::move(o)) {
  padding_ = padding::NewDefaultHolder();
  session::PoolOptions po;
  // The callback holds a plain this, so the client has to outlive the dials the pool makes through
  // it.
  po.dial = [this](Context ctx) { return createOutboundTLSConnection(std::move(ctx)); };
  po.padding = padding_;
  po.checkInterval = opt_.idleCheckInterval;
  po.idleTimeout = opt_.idleTimeout;
  po.minIdleSession = opt_.minIdleSession;
  po.clientName = ClientName();
  pool_ = session::Pool::New(std::move(po));
}

Client::~Client() { (void)Close(); }

Task<Result<NetConnPtr>> Client::createOutboundTLSConnection(Context ctx) {
  auto raw = co_await opt_.dialer->DialContext(ctx, "tcp", opt_.server);
  if (!raw) co_return Fail(raw.error());
  auto f = padding_->Load();
  const auto preamble = BuildPreamble(passwordSha256_, f.get());
  NetConnPtr tcp = std::move(*raw);
  auto secured = co_await tls::StreamTLSConn(ctx, std::move(tcp), opt_.tls);
  if (!secured) {
    if (tcp) (void)tcp->Close();
    co_return Fail(secured.error());
  }
  NetConnPtr conn = std::move(*secured);
  auto w = co_await conn->Write(preamble);
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  co_return std::move(conn);
}

Task<Result<NetConnPtr>> Client::CreateProxy(Context ctx, std::vector<uint8_t> socksAddr) {
  auto st = co_await pool_->CreateStream(ctx);
  if (!st) co_return Fail(st.error());
  NetConnPtr s = std::move(*st);
  auto w = co_await s->Write(std::as_bytes(std::span(socksAddr)));
  if (!w) {
    (void)s->Close();
    co_return Fail(w.error());
  }
  co_return std::move(s);
}

Result<void> Client::Close() { return pool_->Close(); }

}  // namespace lunvo::transport::anytls
