#include "component/tlsclient/conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>

namespace lunvo::component::tlsclient {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteBatch = 256 * 1024;
constexpr auto kCloseNotifyDeadline = std::chrono::milliseconds(250);

Task<void> sendCloseNotify(std::shared_ptr<NetConn> inner, Bytes alert) {
  co_await QuietCancellation();
  (void)inner->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseNotifyDeadline);
  (void)co_await inner->Write(std::as_bytes(std::span(alert)));
  (void)inner->Close();
}

Error closedError() { return errors::NetClosed(); }

}  // namespace

HelloTemplate PlainTemplate(const Config& cfg) {
  const uint16_t maxv = cfg.MaxVersion ? cfg.MaxVersion : tls::VersionTLS13;
  const uint16_t minv = cfg.MinVersion ? cfg.MinVersion : tls::VersionTLS12;
  HelloTemplate s;
  s.tls13 = maxv >= tls::VersionTLS13;
  if (s.tls13) s.cipher_suites = {0x1301, 0x1302, 0x1303};
  if (minv <= tls::VersionTLS12) {
    std::vector<uint16_t> v12 = cfg.CipherSuites;
    if (v12.empty()) v12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
    s.cipher_suites.insert(s.cipher_suites.end(), v12.begin(), v12.end());
  }
  std::vector<uint16_t> groups = cfg.CurvePreferences;
  if (groups.empty()) groups = {kGroupX25519, kGroupP256, kGroupP384};
  std::erase_if(groups, [](uint16_t g) { return !HaveKeyShare(g); });
  s.extensions = {{.kind = ExtKind::ServerName, .code = kExtServerName},
                  {.kind = ExtKind::Empty, .code = kExtExtendedMasterSecret},
                  {.kind = ExtKind::Opaque, .code = kExtRenegotiationInfo, .body = {0}},
                  {.kind = ExtKind::U16List, .code = kExtSupportedGroups, .values = groups},
                  {.kind = ExtKind::Opaque, .code = kExtPointFormats, .body = {1, 0}},
                  {.kind = ExtKind::U16List,
                   .code = kExtSignatureAlgorithms,
                   .values = {0x0804, 0x0403, 0x0807, 0x0805, 0x0503, 0x0806, 0x0603, 0x0401, 0x0501, 0x0601}}};
  if (!cfg.NextProtos.empty()) s.extensions.push_back({.kind = ExtKind::ALPN, .code = kExtALPN, .protos = cfg.NextProtos});
  if (s.tls13) {
    std::vector<uint16_t> versions = {tls::VersionTLS13};
    if (minv <= tls::VersionTLS12) versions.push_back(tls::VersionTLS12);
    s.extensions.push_back({.kind = ExtKind::KeyShare, .code = kExtKeyShare, .values = {groups.front()}});
    s.extensions.push_back({.kind = ExtKind::PskModes, .code = kExtPskModes});
    s.extensions.push_back({.kind = ExtKind::U16ListLen8, .code = kExtSupportedVersions, .values = versions});
  }
  return s;
}

UConn::UConn(NetConnPtr&& inner, Config cfg, ClientHelloID id)
    : WrappedConn(std::move(inner)), cfg_(std::move(cfg)), id_(std::move(id)), plain_(id_.Empty()) {}

UConn::UConn(NetConnPtr&& inner, Config cfg) : WrappedConn(std::move(inner)), cfg_(std::move(cfg)), plain_(true) {}

UConn::~UConn() { (void)Close(); }

Result<void> UConn::BuildHandshakeState() {
  if (built_ || hs_) return {};
  // Sending the hello without the encryption the configuration asks for would reveal the
  // server name it is meant to hide.
  if (!cfg_.EncryptedClientHelloConfigList.empty()) {
    auto target = ChooseECHConfig(cfg_.EncryptedClientHelloConfigList);
    if (!target) return Fail(target.error());
    if (!*target) return Fail("tls: no Encrypted Client Hello configuration this client can use");
    ech_target_ = std::move(**target);
  }
  auto tmpl = plain_ ? Result<HelloTemplate>(PlainTemplate(cfg_)) : TemplateFor(id_);
  if (!tmpl) return Fail(tmpl.error());
  auto st = BuildHello(*tmpl, cfg_.ServerName, cfg_.NextProtos);
  if (!st) return Fail(st.error());
  built_ = std::move(*st);
  return {};
}

HelloState* UConn::Hello() {
  if (hs_) return &hs_->hello();
  return built_ ? &*built_ : nullptr;
}

tls::ConnectionState UConn::ConnectionState() const { return hs_ ? hs_->ConnectionState() : tls::ConnectionState{}; }

uint16_t UConn::NegotiatedVersion() const { return HandshakeComplete() ? hs_->ConnectionState().Version : 0; }

size_t UConn::TakeDecrypted(std::span<std::byte> out) {
  const size_t n = std::min(out.size(), pending_.size() - pending_off_);
  if (n > 0) std::memcpy(out.data(), pending_.data() + pending_off_, n);
  pending_off_ += n;
  return n;
}

size_t UConn::TakeUndecrypted(std::span<std::byte> out) {
  if (!hs_) return 0;
  return hs_->records().TakeBuffered(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

Task<Result<void>> UConn::writeRaw(std::span<const uint8_t> b) {
  if (b.empty()) co_return Result<void>{};
  write_busy_ = true;
  auto r = co_await inner_->Write(std::as_bytes(b));
  write_busy_ = false;
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> UConn::Handshake() {
  co_await QuietCancellation();
  if (failed_) co_return Fail(failed_);
  if (hs_ && hs_->Done()) co_return Result<void>{};
  if (closed_) co_return Fail(closedError());
  if (handshaking_) co_return Fail("tls: handshake already in progress");
  if (auto b = BuildHandshakeState(); !b) {
    failed_ = b.error();
    co_return Fail(failed_);
  }
  handshaking_ = true;
  // A handshake whose awaiter is cancelled mid-way leaves a half-run machine: the connection
  // is unusable from then on, and says so.
  struct Unfinished {
    UConn* c;
    bool done = false;
    ~Unfinished() {
      if (done) return;
      c->handshaking_ = false;
      if (!c->failed_) c->failed_ = errors::Canceled();
    }
  } unfinished{this};
  if (cfg_.SessionIDGenerator) {
    built_->session_id.assign(32, 0);
    built_->Marshal();
    std::array<uint8_t, 32> sid{};
    auto g = cfg_.SessionIDGenerator(built_->raw, sid);
    if (!g) {
      failed_ = g.error();
      handshaking_ = false;
      unfinished.done = true;
      co_return Fail(failed_);
    }
    built_->session_id.assign(sid.begin(), sid.end());
    built_->Marshal();
  }
  // The hello is sealed as late as possible, so that edits made to it go inside.
  std::optional<ECHClientState> ech;
  if (ech_target_) {
    auto sealed = SealClientHello(*built_, *ech_target_);
    if (!sealed) {
      failed_ = sealed.error();
      handshaking_ = false;
      unfinished.done = true;
      co_return Fail(failed_);
    }
    ech = std::move(*sealed);
  }
  hs_ = std::make_unique<ClientHandshake>(cfg_, std::move(*built_));
  built_.reset();
  if (ech) hs_->SetECH(std::move(*ech));
  Bytes out = hs_->Start();
  Error err;
  if (auto w = co_await writeRaw(out); !w) err = w.error();
  while (!err && !hs_->Done()) {
    auto space = hs_->records().ReadSpace(kReadChunk);
    auto n = co_await inner_->Read(std::as_writable_bytes(space));
    if (!n) {
      err = n.error().Is(errors::EOF_()) ? Error::Wrap("tls: handshake failed: EOF", n.error()) : n.error();
      break;
    }
    hs_->records().Commit(*n);
    out.clear();
    auto f = hs_->Feed({}, out);
    auto w = co_await writeRaw(out);
    if (!f) {
      err = f.error();
    } else if (!w) {
      err = w.error();
    }
  }
  handshaking_ = false;
  unfinished.done = true;
  if (err) {
    failed_ = err;
    co_return Fail(err);
  }
  co_return Result<void>{};
}

Task<Result<void>> UConn::fillRecords() {
  auto space = hs_->records().ReadSpace(kReadChunk);
  auto n = co_await inner_->Read(std::as_writable_bytes(space));
  if (!n) co_return Fail(n.error());
  hs_->records().Commit(*n);
  co_return Result<void>{};
}

Task<Result<size_t>> UConn::Read(std::span<std::byte> buf) {
  co_await QuietCancellation();
  if (closed_) co_return Fail(closedError());
  if (!hs_ || !hs_->Done()) {
    auto h = co_await Handshake();
    if (!h) co_return Fail(h.error());
  }
  while (true) {
    if (pending_off_ < pending_.size()) {
      const size_t n = std::min(buf.size(), pending_.size() - pending_off_);
      std::memcpy(buf.data(), pending_.data() + pending_off_, n);
      pending_off_ += n;
      co_return n;
    }
    if (eof_) co_return Fail(errors::EOF_());
    auto rec = hs_->records().Next();
    if (!rec) {
      Bytes alert;
      {
        std::lock_guard lock(write_mu_);
        hs_->SendAlert(rec.error(), alert);
      }
      if (!write_busy_) (void)co_await writeRaw(alert);
      co_return Fail(rec.error());
    }
    if (!*rec) {
      auto f = co_await fillRecords();
      if (!f) co_return Fail(f.error());
      continue;
    }
    const auto& r = **rec;
    switch (r.type) {
      case kRecordApplicationData: {
        const size_t n = std::min(buf.size(), r.data.size());
        std::memcpy(buf.data(), r.data.data(), n);
        if (n < r.data.size()) {
          pending_.assign(r.data.begin() + static_cast<long>(n), r.data.end());
          pending_off_ = 0;
        }
        if (n == 0) continue;  // an empty record carries nothing
        co_return n;
      }
      case kRecordAlert:
        if (r.data.size() == 2 && r.data[1] == kAlertCloseNotify) {
          eof_ = true;
          co_return Fail(errors::EOF_());
        }
        co_return Fail(Error::New(RemoteAlertText(r.data.size() == 2 ? r.data[1] : uint8_t{kAlertDecodeError})));
      case kRecordHandshake: {
        Result<void> p;
        {
          std::lock_guard lock(write_mu_);
          p = hs_->PostHandshakeRecord(r.data, control_);
        }
        if (!p) co_return Fail(p.error());
        continue;
      }
      default:
        co_return Fail(AlertError(kAlertUnexpectedMessage, "tls: unexpected record after the handshake"));
    }
  }
}

Task<Result<size_t>> UConn::Write(std::span<const std::byte> buf) {
  co_await QuietCancellation();
  if (closed_) co_return Fail(closedError());
  if (!hs_ || !hs_->Done()) {
    auto h = co_await Handshake();
    if (!h) co_return Fail(h.error());
  }
  size_t done = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  while (done < buf.size()) {
    const size_t n = std::min(kWriteBatch, buf.size() - done);
    {
      std::lock_guard lock(write_mu_);
      wbuf_.clear();
      if (!control_.empty()) {
        wbuf_.swap(control_);
      }
      hs_->records().Seal(kRecordApplicationData, std::span(p + done, n), wbuf_);
    }
    auto w = co_await writeRaw(wbuf_);
    if (!w) co_return Fail(w.error());
    done += n;
  }
  co_return buf.size();
}

Result<void> UConn::Close() {
  if (closed_.exchange(true)) return {};
  if (hs_ && hs_->Done() && !write_busy_) {
    auto ex = inner_->GetExecutor();
    if (ex) {
      Bytes alert;
      {
        std::lock_guard lock(write_mu_);
        const uint8_t a[2] = {1, kAlertCloseNotify};
        hs_->records().Seal(kRecordAlert, a, alert);
      }
      // The inner connection closes once the alert is written or its short deadline passes.
      asio::co_spawn(ex, sendCloseNotify(inner_, std::move(alert)), logOnError);
      return {};
    }
  }
  return inner_->Close();
}

}  // namespace lunvo::component::tlsclient
