#include "transport/shadowtls/shadowtls.h"
#include "transport/shadowtls/streams.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>

#include "common/net/buffered_conn.h"
#include "common/net/forwarding_conn.h"
#include "common/net/relay.h"
#include "component/sniffer/tls.h"
#include "component/ca/config.h"
#include "component/tls/client_fingerprint.h"
#include "component/tlsclient/record.h"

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

// The side of a handshake stream both versions share: writes, addresses and deadlines reach
// the raw connection (which it does not own) until the TLS client is detached, then do nothing.
template <typename State>
class detachableConn : public NetConn {
public:
  explicit detachableConn(std::shared_ptr<State> s) : s_(std::move(s)), ex_(s_->raw->GetExecutor()) {}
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

protected:
  std::shared_ptr<State> s_;
  asio::any_io_executor ex_;
};

// The stream as the TLS client sees it during the handshake: it reads and writes the raw
// connection (which it does not own) and records what it reads. Once detached, reads end and
// writes are dropped, so the TLS client's close_notify never reaches the server.
class handshakeConn final : public detachableConn<Shared> {
public:
  using detachableConn::detachableConn;
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (s_->detached) co_return Fail(errors::EOF_());
    auto r = co_await s_->raw->Read(b);
    if (r && !s_->detached) {
      const auto* p = reinterpret_cast<const uint8_t*>(b.data());
      s_->seen.insert(s_->seen.end(), p, p + *r);
    }
    co_return r;
  }

};

// The version-2 stream: application-data records; the first carries the 8-byte proof in front
// of the data.
class v2Conn final : public common::net::ForwardingConn {
public:
  v2Conn(NetConnPtr&& raw, std::array<uint8_t, kHashLen> proof) : BasicForwardingConn(std::move(raw)), proof_(proof) {}
  // The server's side: its records carry no proof.
  explicit v2Conn(NetConnPtr&& raw) : BasicForwardingConn(std::move(raw)), proofSent_(true) {}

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
  std::array<uint8_t, kHashLen> proof_{};
  bool proofSent_ = false;
  size_t remain_ = 0;
};

// The TLS client for the handshake, configured as the version asks.
Result<std::unique_ptr<component::tlsclient::UConn>> makeClient(
    const ShadowTLSOption& option, NetConnPtr&& stream,
    std::function<Result<void>(std::span<const uint8_t>, std::span<uint8_t, 32>)> sessionID = {}) {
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
  ucfg.SessionIDGenerator = std::move(sessionID);
  if (option.Version == 1) ucfg.MaxVersion = 0x0303;
  auto [id, found] = option.Version == 1 ? std::pair{component::tls::ClientHelloID{}, false}
                                         : component::tls::GetFingerprint(option.ClientFingerprint);
  if (!found) return component::tls::Client(std::move(stream), ucfg);
  auto c = component::tls::UClient(std::move(stream), ucfg, id);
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


// ---- version 3 ----

constexpr size_t kHmacLen = 4;
constexpr size_t kHeader = 5;

// HMAC-SHA1 whose running value can be read without ending it: version 3 chains its tags over
// everything hashed so far.
class RunningHmac {
public:
  static Result<RunningHmac> New(std::string_view key) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return Fail("shadow-tls: HMAC unavailable");
    RunningHmac h(EVP_MAC_CTX_new(mac));
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    static const unsigned char empty = 0;  // an empty password is a valid (if weak) key
    const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    if (!h.ctx_ || EVP_MAC_init(h.ctx_.get(), k, key.size(), params) != 1) return Fail("shadow-tls: HMAC init failed");
    return h;
  }
  RunningHmac(const RunningHmac& o) : ctx_(EVP_MAC_CTX_dup(o.ctx_.get()), EVP_MAC_CTX_free) {}
  RunningHmac(RunningHmac&&) = default;
  RunningHmac& operator=(RunningHmac&&) = default;
  bool Valid() const { return ctx_ != nullptr; }
  void Update(std::span<const uint8_t> b) {
    if (ctx_ && !b.empty()) EVP_MAC_update(ctx_.get(), b.data(), b.size());
  }
  // The first 4 bytes of the tag over everything so far; the state goes on unchanged.
  std::array<uint8_t, kHmacLen> Sum4() const { return Sum<kHmacLen>(); }
  // The first N bytes of the tag over everything so far.
  template <size_t N>
  std::array<uint8_t, N> Sum() const {
    std::array<uint8_t, N> out{};
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> c(EVP_MAC_CTX_dup(ctx_.get()), EVP_MAC_CTX_free);
    std::array<uint8_t, EVP_MAX_MD_SIZE> full;
    size_t n = 0;
    if (c && EVP_MAC_final(c.get(), full.data(), &n, full.size()) == 1 && n >= N) std::memcpy(out.data(), full.data(), N);
    return out;
  }

private:
  explicit RunningHmac(EVP_MAC_CTX* c) : ctx_(c, EVP_MAC_CTX_free) {}
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx_;
};

Result<RunningHmac> seededHmac(const std::string& password, std::span<const uint8_t> serverRandom, std::string_view label) {
  auto h = RunningHmac::New(password);
  if (!h) return Fail(h.error());
  h->Update(serverRandom);
  h->Update({reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  return h;
}

// Reads whole TLS records. What it has read stays across a cancelled read, so the stream is
// not torn by a cancellation between two parts of a record.
struct RecordReader {
  std::vector<uint8_t> buf;
  size_t have = 0;

  Task<Result<void>> Next(NetConn& c) {
    while (true) {
      size_t need = kHeader;
      if (have >= kHeader) {
        const size_t len = size_t(buf[3]) << 8 | buf[4];
        if (len > kMaxRecordPayload) co_return Failf("shadow-tls: TLS record too long: {}", len);
        need += len;
      }
      if (have == need) co_return Result<void>{};
      buf.resize(std::max(buf.size(), need));
      auto r = co_await c.Read(std::as_writable_bytes(std::span(buf).subspan(have, need - have)));
      if (!r || *r == 0) {
        const bool eof = r ? true : r.error().Is(errors::EOF_());
        if (!eof) co_return Fail(r.error());
        co_return Fail(have == 0 ? errors::EOF_() : errors::UnexpectedEOF());
      }
      have += *r;
    }
  }
  uint8_t Type() const { return buf[0]; }
  std::span<uint8_t> Payload() { return std::span(buf).subspan(kHeader, have - kHeader); }
  void Consume() { have = 0; }
};

// What the version-3 handshake learns from the server's records.
struct V3Shared {
  NetConn* raw = nullptr;
  std::string password;
  bool detached = false;
  bool haveRandom = false;
  std::array<uint8_t, 32> serverRandom{};
  std::array<uint8_t, 32> xorKey{};     // SHA-256(password ‖ server random)
  std::optional<RunningHmac> readHmac;  // over the server's tagged handshake records
  bool tagged = false;                  // a record carried the server's tag
  bool untagged = false;                // an application-data record did not
  RecordReader reader;
  std::vector<uint8_t> out;             // a record being handed to the TLS client
  size_t outOff = 0;
};

// The stream under the TLS client during a version-3 handshake. It hands over one record per
// read, so the TLS client never reads past its handshake. The server random comes from the
// ServerHello; an application-data record whose first 4 bytes are the running tag of the server
// random and what followed was masked by the ShadowTLS server: the tag is removed and the body
// unmasked (XOR with SHA-256(password ‖ server random)) before the TLS client sees it.
class v3HandshakeConn final : public detachableConn<V3Shared> {
public:
  using detachableConn::detachableConn;

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (s_->detached) co_return Fail(errors::EOF_());
    if (b.empty()) co_return 0;
    if (s_->outOff == s_->out.size()) {
      auto r = co_await s_->reader.Next(*s_->raw);
      if (!r) co_return Fail(r.error());
      if (s_->detached) co_return Fail(errors::EOF_());
      take();
    }
    const size_t n = std::min(b.size(), s_->out.size() - s_->outOff);
    std::memcpy(b.data(), s_->out.data() + s_->outOff, n);
    s_->outOff += n;
    co_return n;
  }

private:
  // Moves the record just read to the output, unmasked when the server tagged it.
  void take() {
    auto& st = *s_;
    const uint8_t type = st.reader.Type();
    auto payload = st.reader.Payload();
    st.out.assign(st.reader.buf.begin(), st.reader.buf.begin() + std::ptrdiff_t(st.reader.have));
    st.outOff = 0;
    st.reader.Consume();
    // ServerHello: type 2, 3-byte length, 2-byte version, then the 32-byte random.
    if (type == component::tlsclient::kRecordHandshake && !st.haveRandom && payload.size() >= 38 && payload[0] == 2) {
      std::memcpy(st.serverRandom.data(), payload.data() + 6, 32);
      st.haveRandom = true;
      std::vector<uint8_t> k(st.password.begin(), st.password.end());
      k.insert(k.end(), st.serverRandom.begin(), st.serverRandom.end());
      unsigned int n = 0;
      EVP_Digest(k.data(), k.size(), st.xorKey.data(), &n, EVP_sha256(), nullptr);
      if (auto h = seededHmac(st.password, st.serverRandom, ""); h) st.readHmac.emplace(std::move(*h));
      return;
    }
    if (type != kApplicationData || !st.haveRandom || !st.readHmac) return;
    auto body = std::span(st.out).subspan(kHeader);
    if (body.size() <= kHmacLen) {
      st.untagged = true;
      return;
    }
    st.readHmac->Update(body.subspan(kHmacLen));
    const auto tag = st.readHmac->Sum4();
    if (!std::equal(tag.begin(), tag.end(), body.begin())) {
      st.untagged = true;
      return;
    }
    st.tagged = true;
    auto data = body.subspan(kHmacLen);
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= st.xorKey[i % st.xorKey.size()];
    // Drop the tag: the header moves up over it with the shorter length.
    const size_t len = data.size();
    st.out.erase(st.out.begin() + kHeader, st.out.begin() + kHeader + kHmacLen);
    st.out[3] = uint8_t(len >> 8);
    st.out[4] = uint8_t(len);
  }
};

// The version-3 stream: application-data records whose first 4 bytes chain an HMAC over the
// server random, a direction letter ("C" client to server, "S" server to client), every
// record's data and every earlier tag. Records the handshake server still sent after our
// handshake (tagged under the handshake's chain) are skipped until the first data record.
class v3Conn final : public common::net::ForwardingConn {
public:
  v3Conn(NetConnPtr&& raw, RunningHmac add, RunningHmac verify, std::optional<RunningHmac> ignore)
      : BasicForwardingConn(std::move(raw)), add_(std::move(add)), verify_(std::move(verify)), ignore_(std::move(ignore)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    constexpr size_t kChunk = kMaxWritePayload - kHmacLen;
    std::vector<std::byte> out;
    out.reserve(b.size() + (b.size() / kChunk + 1) * (kHeader + kHmacLen));
    for (size_t off = 0; off < b.size();) {
      const size_t l = std::min(kChunk, b.size() - off);
      const auto data = std::span(reinterpret_cast<const uint8_t*>(b.data()) + off, l);
      add_.Update(data);
      const auto tag = add_.Sum4();
      add_.Update(tag);
      const size_t rl = l + kHmacLen;
      out.insert(out.end(), {std::byte(kApplicationData), std::byte(3), std::byte(3), std::byte(rl >> 8), std::byte(rl & 0xff)});
      out.insert(out.end(), reinterpret_cast<const std::byte*>(tag.data()), reinterpret_cast<const std::byte*>(tag.data() + tag.size()));
      out.insert(out.end(), b.begin() + std::ptrdiff_t(off), b.begin() + std::ptrdiff_t(off + l));
      off += l;
    }
    if (out.empty()) co_return 0;
    if (auto w = co_await inner_->Write(out); !w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    while (off_ == end_) {
      if (holding_) {
        reader_.Consume();
        holding_ = false;
      }
      auto r = co_await reader_.Next(*inner_);
      if (!r) co_return Fail(r.error());
      const uint8_t type = reader_.Type();
      if (type == component::tlsclient::kRecordAlert) co_return Fail("shadow-tls: remote alert");
      if (type != kApplicationData) co_return Failf("shadow-tls: unexpected TLS record type {}", type);
      auto p = reader_.Payload();
      if (p.size() < kHmacLen) co_return Fail("shadow-tls: application data record too short");
      const auto data = p.subspan(kHmacLen);
      if (ignore_) {
        RunningHmac trial(*ignore_);
        trial.Update(data);
        const auto tag = trial.Sum4();
        if (std::equal(tag.begin(), tag.end(), p.begin())) {
          *ignore_ = std::move(trial);
          reader_.Consume();
          continue;
        }
        ignore_.reset();
      }
      verify_.Update(data);
      const auto tag = verify_.Sum4();
      verify_.Update(tag);
      if (!std::equal(tag.begin(), tag.end(), p.begin())) co_return Fail("shadow-tls: application data verification failed");
      holding_ = true;
      off_ = kHeader + kHmacLen;
      end_ = reader_.have;
    }
    const size_t n = std::min(b.size(), end_ - off_);
    std::memcpy(b.data(), reader_.buf.data() + off_, n);
    off_ += n;
    co_return n;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

private:
  RunningHmac add_, verify_;
  std::optional<RunningHmac> ignore_;
  RecordReader reader_;
  bool holding_ = false;  // reader_ holds a data record being delivered
  size_t off_ = 0, end_ = 0;
};

// The session id of the version-3 hello: 28 random bytes, then the first 4 bytes of
// HMAC-SHA1(password, the hello with those 28 bytes and 4 zero bytes as its session id).
std::function<Result<void>(std::span<const uint8_t>, std::span<uint8_t, 32>)> v3SessionID(std::string password) {
  return [password = std::move(password)](std::span<const uint8_t> hello, std::span<uint8_t, 32> sid) -> Result<void> {
    constexpr size_t kAt = 4 + 2 + 32 + 1;  // header, version, random, session id length
    if (hello.size() < kAt + sid.size() || hello[kAt - 1] != sid.size()) return Fail("shadow-tls: unexpected client hello");
    if (RAND_bytes(sid.data(), int(sid.size() - kHmacLen)) != 1) return Fail("shadow-tls: random source failed");
    std::fill(sid.end() - kHmacLen, sid.end(), 0);
    auto h = RunningHmac::New(password);
    if (!h) return Fail(h.error());
    h->Update(hello.first(kAt));
    h->Update(sid);
    h->Update(hello.subspan(kAt + sid.size()));
    const auto tag = h->Sum4();
    std::copy(tag.begin(), tag.end(), sid.end() - kHmacLen);
    return {};
  };
}

Task<Result<NetConnPtr>> v3Handshake(Context ctx, NetConnPtr& raw, const ShadowTLSOption& option) {
  auto shared = std::make_shared<V3Shared>();
  shared->raw = raw.get();
  shared->password = option.Password;
  auto tlsConn = makeClient(option, std::make_unique<v3HandshakeConn>(shared), v3SessionID(option.Password));
  if (!tlsConn) co_return Fail(tlsConn.error());
  auto hs = co_await WithContext(ctx, (*tlsConn)->Handshake());
  shared->detached = true;
  tlsConn->reset();
  if (!hs) co_return Fail(hs.error());
  if (!shared->tagged || shared->untagged || !shared->readHmac)
    co_return Fail("shadow-tls: traffic hijacked or TLS1.3 is not supported");
  auto add = seededHmac(option.Password, shared->serverRandom, "C");
  auto verify = seededHmac(option.Password, shared->serverRandom, "S");
  if (!add || !verify) co_return Fail("shadow-tls: HMAC init failed");
  co_return NetConnPtr(std::make_unique<v3Conn>(std::move(raw), std::move(*add), std::move(*verify), std::move(shared->readHmac)));
}

}  // namespace

NetConnPtr NewV2Stream(NetConnPtr&& raw, std::array<uint8_t, 8> proof) {
  return std::make_unique<v2Conn>(std::move(raw), proof);
}

Result<NetConnPtr> NewV3Stream(NetConnPtr&& raw, const std::string& password, std::span<const uint8_t, 32> serverRandom) {
  auto add = seededHmac(password, serverRandom, "C");
  auto verify = seededHmac(password, serverRandom, "S");
  auto ignore = seededHmac(password, serverRandom, "");
  if (!add || !verify || !ignore) return Fail("shadow-tls: HMAC init failed");
  return NetConnPtr(std::make_unique<v3Conn>(std::move(raw), std::move(*add), std::move(*verify), std::move(*ignore)));
}

Task<Result<NetConnPtr>> NewShadowTLS(Context ctx, NetConnPtr&& conn, const ShadowTLSOption& option) {
  NetConnPtr raw = std::move(conn);
  Error err;
  if (option.Version < 1 || option.Version > 3) {
    err = Error::New(fmt::format("shadow-tls: version {} is not supported", option.Version));
  } else if (option.Version == 3) {
    auto c = co_await v3Handshake(ctx, raw, option);
    if (c) co_return std::move(*c);
    err = c.error();
  } else {
    auto shared = std::make_shared<Shared>();
    shared->raw = raw.get();
    auto tlsConn = makeClient(option, std::make_unique<handshakeConn>(shared));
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


// ---- server ----

const Error& ErrRelayed() {
  static const Error& e = *new Error(Error::New("shadow-tls: client relayed to the handshake server"));
  return e;
}

namespace {

// Whether the hello's session id ends with the first 4 bytes of HMAC-SHA1(password, the hello
// message with those 4 bytes zeroed). msg is the handshake message (no record header).
bool helloSignedBy(std::span<const uint8_t> msg, const std::string& password) {
  constexpr size_t kSid = 4 + 2 + 32 + 1;
  if (msg.size() < kSid + 32 || msg[0] != 1 || msg[kSid - 1] != 32) return false;
  std::vector<uint8_t> m(msg.begin(), msg.end());
  const size_t at = kSid + 28;
  std::array<uint8_t, kHmacLen> got;
  std::memcpy(got.data(), m.data() + at, kHmacLen);
  std::fill(m.begin() + ptrdiff_t(at), m.begin() + ptrdiff_t(at + kHmacLen), 0);
  auto h = RunningHmac::New(password);
  if (!h) return false;
  h->Update(m);
  const auto want = h->Sum4();
  return CRYPTO_memcmp(want.data(), got.data(), kHmacLen) == 0;
}

struct ServerSide {
  explicit ServerSide(asio::any_io_executor ex) : done(ex, 1) {}
  NetConnPtr hs;
  std::mutex mu;           // the fields below; the two directions run as two tasks
  bool switched = false;   // the client is ours: the handshake server's records go nowhere
  Error downErr;           // why the handshake server's side ended early (versions 1 and 2)
  Signal done;
};

// Whether a ServerHello message (no record header) chooses TLS 1.3: its supported_versions
// extension names 0x0304.
bool chosenTls13(std::span<const uint8_t> m) {
  size_t at = 4 + 2 + 32;
  if (m.size() < at + 1 || m[0] != 2) return false;
  at += 1 + m[at];                     // session id
  at += 2 + 1;                         // cipher suite, compression
  if (m.size() < at + 2) return false;
  const size_t end = std::min(m.size(), at + 2 + (size_t(m[at]) << 8 | m[at + 1]));
  at += 2;
  while (at + 4 <= end) {
    const size_t type = size_t(m[at]) << 8 | m[at + 1], len = size_t(m[at + 2]) << 8 | m[at + 3];
    at += 4;
    if (at + len > end) return false;
    if (type == 43 && len == 2 && m[at] == 3 && m[at + 1] == 4) return true;
    at += len;
  }
  return false;
}

// The handshake server's records to the client until the switch: application data masked
// with the key and tagged with the running handshake HMAC.
Task<void> downstream(std::shared_ptr<ServerSide> st, NetConn* client, RecordReader reader,
                      std::array<uint8_t, 32> key, RunningHmac tag) {
  for (;;) {
    auto r = co_await reader.Next(*st->hs);
    {
      std::lock_guard lk(st->mu);
      if (!r || st->switched) break;
    }
    std::vector<uint8_t> rec(reader.buf.begin(), reader.buf.begin() + ptrdiff_t(reader.have));
    reader.Consume();
    if (rec[0] == kApplicationData) {
      for (size_t i = kHeader; i < rec.size(); ++i) rec[i] ^= key[(i - kHeader) % 32];
      tag.Update(std::span(rec).subspan(kHeader));
      const auto t = tag.Sum4();
      rec.insert(rec.begin() + kHeader, t.begin(), t.end());
      const size_t len = rec.size() - kHeader;
      if (len > 0xFFFF) break;
      rec[3] = uint8_t(len >> 8);
      rec[4] = uint8_t(len);
    }
    if (auto w = co_await client->Write(std::as_bytes(std::span(rec))); !w) break;
  }
  st->done.try_send(error_code{});
}

constexpr uint8_t kChangeCipherSpec = 20;

// Version 1: relays records from one side to the other until the sender's ChangeCipherSpec and
// the record after it (its Finished) have passed. Exact record reads: nothing of the stream
// that follows is taken.
Task<Result<void>> relayHandshakeV1(NetConn& from, NetConn& to) {
  RecordReader r;
  bool afterCCS = false;
  for (;;) {
    auto got = co_await r.Next(from);
    if (!got) co_return Fail(got.error());
    const bool last = afterCCS;
    if (r.Type() == kChangeCipherSpec) afterCCS = true;
    auto w = co_await to.Write(std::as_bytes(std::span(r.buf).first(r.have)));
    r.Consume();
    if (!w) co_return Fail(w.error());
    if (last) co_return Result<void>{};
  }
}

Task<void> downstreamV1(std::shared_ptr<ServerSide> st, NetConn* client) {
  auto r = co_await relayHandshakeV1(*st->hs, *client);
  if (!r) {
    std::lock_guard lk(st->mu);
    st->downErr = r.error();
  }
  st->done.try_send(error_code{});
}

// Version 2's relay of the handshake server's records: each record that reaches the client goes
// into every candidate proof; while held, records wait (within kMaxHeldBytes) for the client's
// next record to say whether they are for it.
struct V2Down {
  std::vector<RunningHmac> proofs;  // one per password, over every byte relayed to the client
  bool held = false;
  std::vector<std::vector<uint8_t>> waiting;
  size_t waitingBytes = 0;
};

Task<void> downstreamV2(std::shared_ptr<ServerSide> st, std::shared_ptr<V2Down> d, NetConn* client) {
  RecordReader reader;
  for (;;) {
    auto r = co_await reader.Next(*st->hs);
    if (!r) {
      std::lock_guard lk(st->mu);
      if (st->switched) break;
      // The handshake server has gone: so does the client, as behind a plain TLS relay.
      st->downErr = r.error();
      (void)client->Close();
      break;
    }
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lk(st->mu);
      if (st->switched) break;
      std::vector<uint8_t> rec(reader.buf.begin(), reader.buf.begin() + ptrdiff_t(reader.have));
      if (d->held) {
        if (d->waitingBytes + rec.size() <= kMaxHeldBytes) {
          d->waitingBytes += rec.size();
          d->waiting.push_back(std::move(rec));
        }
      } else {
        out = std::exchange(d->waiting, {});
        d->waitingBytes = 0;
        out.push_back(std::move(rec));
        for (const auto& o : out)
          for (auto& p : d->proofs) p.Update(o);
      }
    }
    reader.Consume();
    for (const auto& o : out) {
      if (auto w = co_await client->Write(std::as_bytes(std::span(o))); !w) {
        std::lock_guard lk(st->mu);
        st->downErr = w.error();
        st->done.try_send(error_code{});
        co_return;
      }
    }
  }
  st->done.try_send(error_code{});
}

// The hello's first record, its server name, and the connection to the handshake server with the
// hello already sent on.
struct Opened {
  std::vector<uint8_t> hello;
  std::shared_ptr<ServerSide> st;
};

Task<Result<Opened>> openHandshake(NetConn& c, RecordReader& cr, const ShadowTLSServerOption& option,
                                   std::function<bool(std::span<const uint8_t>)> signedHello, bool* authenticated) {
  if (auto r = co_await cr.Next(c); !r) co_return Fail(r.error());
  Opened o;
  o.hello.assign(cr.buf.begin(), cr.buf.begin() + ptrdiff_t(cr.have));
  cr.Consume();
  std::string serverName;
  if (auto sni = component::sniffer::SniffTLS(std::as_bytes(std::span(o.hello)))) serverName = *sni;
  *authenticated = signedHello && o.hello[0] == 22 && signedHello(std::span(o.hello).subspan(kHeader));
  auto hsConn = co_await option.Dial(serverName, *authenticated);
  if (!hsConn) co_return Fail(hsConn.error());
  o.st = std::make_shared<ServerSide>(c.GetExecutor() ? c.GetExecutor() : DefaultRuntime().executor());
  o.st->hs = std::move(*hsConn);
  if (auto w = co_await o.st->hs->Write(std::as_bytes(std::span(o.hello))); !w) co_return Fail(w.error());
  co_return o;
}

// Ends the handshake server's side and waits for its task.
Task<Error> dropHandshake(std::shared_ptr<ServerSide> st) {
  {
    std::lock_guard lk(st->mu);
    st->switched = true;
  }
  (void)st->hs->Close();
  auto [ec] = co_await st->done.async_receive(use_result);
  (void)ec;
  Error down;
  {
    std::lock_guard lk(st->mu);
    down = st->downErr;
  }
  co_return down;
}

Task<Result<ShadowTLSAccepted>> serveV1(NetConnPtr c, const ShadowTLSServerOption& option) {
  RecordReader cr;
  bool authenticated = false;
  auto opened = co_await openHandshake(*c, cr, option, {}, &authenticated);
  if (!opened) co_return Fail(opened.error());
  auto st = opened->st;
  asio::co_spawn(st->done.get_executor(), downstreamV1(st, c.get()), logOnError);
  auto up = co_await relayHandshakeV1(*c, *st->hs);
  // Once the client's Finished has passed, the client waits for the server's: the handshake
  // server's side ends by itself.
  if (up) {
    auto [ec] = co_await st->done.async_receive(use_result);
    (void)ec;
  }
  Error down;
  {
    std::lock_guard lk(st->mu);
    st->switched = true;
    down = st->downErr;
  }
  (void)st->hs->Close();
  if (!up) {
    auto [ec] = co_await st->done.async_receive(use_result);
    (void)ec;
    co_return Fail(up.error());
  }
  if (down) co_return Fail(down);
  co_return ShadowTLSAccepted{std::move(c), ""};
}

Task<Result<ShadowTLSAccepted>> serveV2(NetConnPtr c, const ShadowTLSServerOption& option) {
  std::vector<ShadowTLSServerUser> users = option.Users;
  if (users.empty()) users.push_back({"", option.Password});
  auto d = std::make_shared<V2Down>();
  for (const auto& u : users) {
    auto h = RunningHmac::New(u.Password);
    if (!h) co_return Fail(h.error());
    d->proofs.push_back(std::move(*h));
  }
  RecordReader cr;
  bool authenticated = false;
  auto opened = co_await openHandshake(*c, cr, option, {}, &authenticated);
  if (!opened) co_return Fail(opened.error());
  auto st = opened->st;
  // The ServerHello tells whether the session is TLS 1.3, where the handshake server answers the
  // client's Finished with tickets.
  RecordReader sr;
  if (auto r = co_await sr.Next(*st->hs); !r) co_return Fail(r.error());
  const bool tls13 = sr.Type() == 22 && chosenTls13(sr.Payload());
  {
    std::vector<uint8_t> rec(sr.buf.begin(), sr.buf.begin() + ptrdiff_t(sr.have));
    for (auto& p : d->proofs) p.Update(rec);
    if (auto w = co_await c->Write(std::as_bytes(std::span(rec))); !w) co_return Fail(w.error());
  }
  asio::co_spawn(st->done.get_executor(), downstreamV2(st, d, c.get()), logOnError);
  int appData = 0;
  const ShadowTLSServerUser* user = nullptr;
  std::vector<uint8_t> first;
  Error err;
  for (;;) {
    auto r = co_await cr.Next(*c);
    if (!r) {
      err = r.error();
      break;
    }
    auto p = cr.Payload();
    if (cr.Type() == kApplicationData) {
      ++appData;
      {
        std::lock_guard lk(st->mu);
        // Every password is tried, so the time taken names no user.
        for (size_t i = 0; i < users.size(); ++i) {
          const auto mac = d->proofs[i].template Sum<kHashLen>();
          if (p.size() >= kHashLen && CRYPTO_memcmp(mac.data(), p.data(), kHashLen) == 0) user = &users[i];
        }
        if (!user && tls13 && appData == 1) d->held = true;  // the client's Finished
        if (!user && appData == 2) d->held = false;          // not ours: it gets everything
      }
      if (user) {
        first.assign(p.begin() + kHashLen, p.end());
        cr.Consume();
        break;
      }
    }
    auto w = co_await st->hs->Write(std::as_bytes(std::span(cr.buf).first(cr.have)));
    cr.Consume();
    if (!w) {
      err = w.error();
      break;
    }
  }
  (void)co_await dropHandshake(st);
  (void)err;  // no client of ours: it was relayed until one side ended
  if (!user) co_return Fail(ErrRelayed());
  NetConnPtr stream = std::make_unique<v2Conn>(std::move(c));
  if (!first.empty()) {
    auto b = buf::Buffer::Owned(first.size());
    b.Write(std::as_bytes(std::span(first)));
    stream = common::net::NewCachedConn(std::move(stream), std::move(b));
  }
  co_return ShadowTLSAccepted{std::move(stream), user->Name};
}

Task<Result<ShadowTLSAccepted>> serveV3(NetConnPtr c, const ShadowTLSServerOption& option) {
  RecordReader cr;
  if (auto r = co_await cr.Next(*c); !r) co_return Fail(r.error());
  std::vector<uint8_t> hello(cr.buf.begin(), cr.buf.begin() + ptrdiff_t(cr.have));
  cr.Consume();
  std::string serverName;
  if (auto sni = component::sniffer::SniffTLS(std::as_bytes(std::span(hello)))) serverName = *sni;
  // Every password is tried, so the time taken names no user.
  const ShadowTLSServerUser* user = nullptr;
  const ShadowTLSServerUser single{"", option.Password};
  const auto msg = std::span(hello).subspan(kHeader);
  if (option.Users.empty()) {
    if (hello[0] == 22 && helloSignedBy(msg, single.Password)) user = &single;
  } else {
    for (const auto& u : option.Users)
      if (hello[0] == 22 && helloSignedBy(msg, u.Password)) user = &u;
  }
  auto hsConn = co_await option.Dial(serverName, user != nullptr);
  if (!hsConn) co_return Fail(hsConn.error());
  auto st = std::make_shared<ServerSide>(c->GetExecutor() ? c->GetExecutor() : DefaultRuntime().executor());
  st->hs = std::move(*hsConn);
  if (auto w = co_await st->hs->Write(std::as_bytes(std::span(hello))); !w) co_return Fail(w.error());
  if (!user) {
    co_await common::net::Relay(std::move(c), std::move(st->hs));
    co_return Fail(ErrRelayed());
  }
  RecordReader sr;
  if (auto r = co_await sr.Next(*st->hs); !r) co_return Fail(r.error());
  auto sh = sr.Payload();
  if (sr.Type() != 22 || sh.size() < 38 || sh[0] != 2) co_return Fail("shadow-tls: the handshake server sent no ServerHello");
  if (option.StrictMode && !chosenTls13(sh)) {
    // Strict: a session that is not TLS 1.3 carries no proxy stream; the client gets the real
    // server, as an unknown client does.
    auto w = co_await c->Write(std::as_bytes(std::span(sr.buf).first(sr.have)));
    if (!w) co_return Fail(w.error());
    co_await common::net::Relay(std::move(c), std::move(st->hs));
    co_return Fail(ErrRelayed());
  }
  std::array<uint8_t, 32> random;
  std::memcpy(random.data(), sh.data() + 6, 32);
  {
    std::vector<uint8_t> rec(sr.buf.begin(), sr.buf.begin() + ptrdiff_t(sr.have));
    sr.Consume();
    if (auto w = co_await c->Write(std::as_bytes(std::span(rec))); !w) co_return Fail(w.error());
  }
  std::array<uint8_t, 32> key;
  {
    std::vector<uint8_t> m(user->Password.begin(), user->Password.end());
    m.insert(m.end(), random.begin(), random.end());
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), key.data(), &n, EVP_sha256(), nullptr);
  }
  auto hsTag = seededHmac(user->Password, random, "");
  auto cChain = seededHmac(user->Password, random, "C");
  auto sChain = seededHmac(user->Password, random, "S");
  if (!hsTag || !cChain || !sChain) co_return Fail("shadow-tls: HMAC init failed");
  asio::co_spawn(st->done.get_executor(), downstream(st, c.get(), std::move(sr), key, std::move(*hsTag)), logOnError);
  std::vector<uint8_t> first;
  Error err;
  for (;;) {
    auto r = co_await cr.Next(*c);
    if (!r) {
      err = r.error();
      break;
    }
    auto p = cr.Payload();
    if (cr.Type() == kApplicationData && p.size() > kHmacLen) {
      RunningHmac trial(*cChain);
      trial.Update(p.subspan(kHmacLen));
      const auto t = trial.Sum4();
      if (CRYPTO_memcmp(t.data(), p.data(), kHmacLen) == 0) {
        trial.Update(t);
        *cChain = std::move(trial);
        first.assign(p.begin() + kHmacLen, p.end());
        cr.Consume();
        break;
      }
    }
    std::vector<uint8_t> rec(cr.buf.begin(), cr.buf.begin() + ptrdiff_t(cr.have));
    cr.Consume();
    if (auto w = co_await st->hs->Write(std::as_bytes(std::span(rec))); !w) {
      err = w.error();
      break;
    }
  }
  // The handshake server is dropped; its reader ends before the stream is handed on.
  (void)co_await dropHandshake(st);
  if (err) co_return Fail(err);
  NetConnPtr stream = std::make_unique<v3Conn>(std::move(c), std::move(*sChain), std::move(*cChain), std::nullopt);
  if (!first.empty()) {
    auto b = buf::Buffer::Owned(first.size());
    b.Write(std::as_bytes(std::span(first)));
    stream = common::net::NewCachedConn(std::move(stream), std::move(b));
  }
  co_return ShadowTLSAccepted{std::move(stream), user->Name};
}

}  // namespace

Task<Result<ShadowTLSAccepted>> ServeShadowTLS(NetConnPtr&& conn, const ShadowTLSServerOption& option) {
  NetConnPtr c = std::move(conn);
  switch (option.Version) {
    case 1: co_return co_await serveV1(std::move(c), option);
    case 2: co_return co_await serveV2(std::move(c), option);
    case 3: co_return co_await serveV3(std::move(c), option);
    default: co_return Failf("shadow-tls: server version {} is not supported", option.Version);
  }
}

}  // namespace lunvo::transport::shadowtls
