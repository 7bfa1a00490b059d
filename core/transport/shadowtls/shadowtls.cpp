#include "transport/shadowtls/shadowtls.h"

#include <openssl/hmac.h>

#include <cstring>

#include "common/net/forwarding_conn.h"
#include "component/ca/config.h"
#include "component/tls/client_fingerprint.h"

namespace lunvo::transport::shadowtls {

namespace {

constexpr uint8_t kApplicationData = 23;
constexpr size_t kHashLen = 8;

// What the handshake side shares with the stream below it: the bytes read so far, and whether
// the TLS client has been detached (after the handshake it must not touch the stream again).
struct Shared {
  NetConn* raw = nullptr;
  std::vector<uint8_t> seen;
  bool detached = false;
};

// The stream as the TLS client sees it during the handshake: it reads and writes the raw
// connection (which it does not own) and records what it reads. Once detached, reads end and
// writes are dropped, so the TLS client's close_notify never reaches the server.
class handshakeConn final : public NetConn {
public:
  explicit handshakeConn(std::shared_ptr<Shared> s) : s_(std::move(s)), ex_(s_->raw->GetExecutor()) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (s_->detached) co_return Fail(errors::EOF_());
    auto r = co_await s_->raw->Read(b);
    if (r && !s_->detached) {
      const auto* p = reinterpret_cast<const uint8_t*>(b.data());
      s_->seen.insert(s_->seen.end(), p, p + *r);
    }
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (s_->detached) co_return b.size();
    co_return co_await s_->raw->Write(b);
  }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return s_->detached ? Addr{} : s_->raw->LocalAddr(); }
  Addr RemoteAddr() const override { return s_->detached ? Addr{} : s_->raw->RemoteAddr(); }
  Result<void> SetDeadline(Deadline t) override { return s_->detached ? Result<void>{} : s_->raw->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return s_->detached ? Result<void>{} : s_->raw->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return s_->detached ? Result<void>{} : s_->raw->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return ex_; }

private:
  std::shared_ptr<Shared> s_;
  asio::any_io_executor ex_;
};

// The version-2 stream: application-data records; the first carries the 8-byte proof in front
// of the data.
class v2Conn final : public common::net::ForwardingConn {
public:
  v2Conn(NetConnPtr&& raw, std::array<uint8_t, kHashLen> proof) : BasicForwardingConn(std::move(raw)), proof_(proof) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    std::vector<std::byte> out;
    size_t off = 0;
    bool first = !proofSent_;
    do {
      const size_t extra = first ? kHashLen : 0;
      const size_t l = std::min(kMaxWritePayload - extra, b.size() - off);
      const size_t rl = l + extra;
      out.insert(out.end(), {std::byte(kApplicationData), std::byte(3), std::byte(3), std::byte(rl >> 8), std::byte(rl & 0xff)});
      if (first) out.insert(out.end(), reinterpret_cast<const std::byte*>(proof_.data()),
                            reinterpret_cast<const std::byte*>(proof_.data() + kHashLen));
      out.insert(out.end(), b.begin() + off, b.begin() + off + l);
      off += l;
      first = false;
    } while (off < b.size());
    if (auto w = co_await inner_->Write(out); !w) co_return Fail(w.error());
    proofSent_ = true;
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    while (remain_ == 0) {
      std::array<std::byte, 5> h;
      size_t got = 0;
      while (got < h.size()) {
        auto r = co_await inner_->Read(std::span(h).subspan(got));
        if (!r || *r == 0) {
          if (got == 0) co_return r ? Result<size_t>(Fail(errors::EOF_())) : Result<size_t>(Fail(r.error()));
          co_return Fail(!r && !r.error().Is(errors::EOF_()) ? r.error() : errors::UnexpectedEOF());
        }
        got += *r;
      }
      if (uint8_t(h[0]) != kApplicationData) co_return Failf("shadow-tls: unexpected TLS record type {}", uint8_t(h[0]));
      remain_ = size_t(uint8_t(h[3])) << 8 | uint8_t(h[4]);
      if (remain_ > kMaxRecordPayload) co_return Failf("shadow-tls: TLS record too long: {}", remain_);
    }
    auto r = co_await inner_->Read(b.first(std::min(b.size(), remain_)));
    if (!r) co_return Fail(r.error());
    if (*r == 0) co_return Fail(errors::UnexpectedEOF());
    remain_ -= *r;
    co_return *r;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

private:
  std::array<uint8_t, kHashLen> proof_;
  bool proofSent_ = false;
  size_t remain_ = 0;
};

// The TLS client for the handshake, configured as the version asks.
Result<std::unique_ptr<component::tlsclient::UConn>> makeClient(const ShadowTLSOption& option, std::shared_ptr<Shared> shared) {
  component::tls::Config base;
  base.NextProtos = option.ALPN;
  base.MinVersion = 0x0303;
  base.InsecureSkipVerify = option.SkipCertVerify;
  base.ServerName = option.Host;
  auto cfg = component::ca::GetTLSConfig({.TLSConfig = std::move(base),
                                          .Fingerprint = option.Fingerprint,
                                          .ZeroTrust = false,
                                          .Certificate = option.Certificate,
                                          .PrivateKey = option.PrivateKey});
  if (!cfg) return Fail(cfg.error());
  // Version 1 never offers TLS 1.3 and never imitates a browser.
  if (option.Version == 1) cfg->MaxVersion = 0x0303;
  auto ucfg = component::tls::UConfig(*cfg);
  if (option.Version == 1) ucfg.MaxVersion = 0x0303;
  auto [id, found] = option.Version == 1 ? std::pair{component::tls::ClientHelloID{}, false}
                                         : component::tls::GetFingerprint(option.ClientFingerprint);
  if (!found) return component::tls::Client(std::make_unique<handshakeConn>(std::move(shared)), ucfg);
  auto c = component::tls::UClient(std::make_unique<handshakeConn>(std::move(shared)), ucfg, id);
  if (option.ALPN.size() == 1 && option.ALPN[0] == "http/1.1") {
    if (auto r = component::tls::BuildWebsocketHandshakeState(*c); !r) return Fail(r.error());
  }
  if (option.Version == 2) {
    if (auto r = component::tls::BuildRemovedX25519MLKEM768HandshakeState(*c); !r) return Fail(r.error());
  }
  return c;
}

// The first 8 bytes of HMAC-SHA1(password, what the handshake read).
Result<std::array<uint8_t, kHashLen>> proofOf(const std::string& password, const std::vector<uint8_t>& seen) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac;
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), password.data(), int(password.size()), seen.data(), seen.size(), mac.data(), &macLen))
    return Fail("shadow-tls: HMAC failed");
  std::array<uint8_t, kHashLen> proof;
  std::memcpy(proof.data(), mac.data(), kHashLen);
  return proof;
}

}  // namespace

Task<Result<NetConnPtr>> NewShadowTLS(Context ctx, NetConnPtr&& conn, const ShadowTLSOption& option) {
  NetConnPtr raw = std::move(conn);
  Error err;
  if (option.Version < 1 || option.Version > 2) {
    err = Error::New(fmt::format("shadow-tls: version {} is not supported", option.Version));
  } else {
    auto shared = std::make_shared<Shared>();
    shared->raw = raw.get();
    auto tlsConn = makeClient(option, shared);
    if (!tlsConn) {
      err = tlsConn.error();
    } else {
      auto hs = co_await WithContext(ctx, (*tlsConn)->Handshake());
      shared->detached = true;
      tlsConn->reset();
      if (!hs) {
        err = hs.error();
      } else if (option.Version == 1) {
        co_return std::move(raw);
      } else if (auto proof = proofOf(option.Password, shared->seen); !proof) {
        err = proof.error();
      } else {
        co_return NetConnPtr(std::make_unique<v2Conn>(std::move(raw), *proof));
      }
    }
  }
  (void)raw->Close();
  co_return Fail(std::move(err));
}

}  // namespace lunvo::transport::shadowtls
