#include "adapter/outbound/sudoku/sudoku.h"

#include "adapter/parser.h"
#include "transport/sudoku/address.h"
#include "transport/sudoku/early_handshake_mask.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/table.h"
#include "transport/sudoku/uot.h"
#include "common/net/packet/packet.h"

namespace lunvo::adapter::outbound {

namespace sk = transport::sudoku;

namespace {

std::string lowerTrim(std::string_view s) {
  std::string o(sk::TrimSpace(s));
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool tunnelSetting(const sk::ProtocolConfig& c) { return !c.DisableHTTPMask && HTTPTunnelModeEnabled(c.HTTPMaskMode); }

}  // namespace

std::string NormalizeHTTPMaskMultiplex(std::string_view s) {
  const auto m = lowerTrim(s);
  if (m == "on" || m == "auto") return m;
  return "off";
}

bool HTTPTunnelModeEnabled(std::string_view mode) {
  const auto m = lowerTrim(mode);
  return m == "stream" || m == "poll" || m == "auto" || m == "ws";
}

Sudoku::Sudoku(BaseOption base, const SudokuOption& option, sk::ProtocolConfig conf)
    : StreamAdapter(std::move(base), option), baseConf_(std::move(conf)) {}

Result<sk::ProtocolConfig> Sudoku::BuildConfig(const constant::Metadata* m) const {
  if (!m || m->DstPort == 0 || (m->Host.empty() && !m->DstIP.IsValid())) return Fail("invalid metadata for sudoku outbound");
  sk::ProtocolConfig c = baseConf_;
  c.TargetAddress = m->RemoteAddress();
  if (auto v = c.ValidateClient(); !v) return Fail(v.error());
  return c;
}

Task<Result<NetConnPtr>> Sudoku::StreamConnContext(Context, NetConnPtr conn, constant::MetadataPtr metadata) {
  auto cfg = BuildConfig(metadata.get());
  if (!cfg) {
    (void)conn->Close();
    co_return Fail(cfg.error());
  }
  const bool udp = metadata->NetWork == constant::NetWork::UDP;
  const std::string target = cfg->TargetAddress;
  auto s = co_await sk::ClientHandshake(std::move(conn), std::move(*cfg));
  if (!s) co_return Fail(s.error());
  NetConnPtr stream = std::move(*s);
  if (udp) {
    if (auto w = co_await sk::WriteKIPMessage(stream.get(), sk::KIPTypeStartUoT, {}); !w) {
      (void)stream->Close();
      co_return Fail(Errorf("start uot failed: %w", w.error()));
    }
    co_return std::move(stream);
  }
  auto addr = sk::EncodeAddress(target);
  if (!addr) {
    (void)stream->Close();
    co_return Fail(Errorf("encode target address failed: %w", addr.error()));
  }
  if (auto w = co_await sk::WriteKIPMessage(stream.get(), sk::KIPTypeOpenTCP, *addr); !w) {
    (void)stream->Close();
    co_return Fail(Errorf("send target address failed: %w", w.error()));
  }
  co_return std::move(stream);
}

component::http::DialFunc Sudoku::dialFunc() const {
  auto d = GetDialer();
  return [d](Context ctx, std::string network, std::string address) {
    return d->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
}

Result<std::shared_ptr<sk::httpmask::TunnelClient>> Sudoku::getOrCreateHTTPMaskClient(const sk::ProtocolConfig& cfg) {
  const std::string key = cfg.ServerAddress + "|" + (cfg.HTTPMaskTLSEnabled ? "true" : "false") + "|" +
                          std::string(sk::TrimSpace(cfg.HTTPMaskHost));
  {
    std::lock_guard lk(httpMaskMu_);
    if (httpMaskClient_ && httpMaskKey_ == key) return httpMaskClient_;
  }
  auto made = sk::httpmask::TunnelClient::New(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost, dialFunc(), 32);
  if (!made) return Fail(made.error());
  std::shared_ptr<sk::httpmask::TunnelClient> old;
  {
    std::lock_guard lk(httpMaskMu_);
    if (httpMaskClient_ && httpMaskKey_ == key) {
      (*made)->CloseIdleConnections();
      return httpMaskClient_;
    }
    old = std::move(httpMaskClient_);
    httpMaskClient_ = *made;
    httpMaskKey_ = key;
  }
  if (old) old->CloseIdleConnections();
  return std::move(*made);
}

void Sudoku::resetHTTPMaskClient() {
  std::shared_ptr<sk::httpmask::TunnelClient> old;
  {
    std::lock_guard lk(httpMaskMu_);
    old = std::move(httpMaskClient_);
    httpMaskKey_.clear();
  }
  if (old) old->CloseIdleConnections();
}

Task<Result<NetConnPtr>> Sudoku::dialAndHandshake(Context ctx, sk::ProtocolConfig cfg) {
  if (!tunnelSetting(cfg)) {
    auto c = co_await DialServer(ctx);
    if (!c) co_return Fail(c.error());
    auto op = sk::ClientHandshake(std::move(*c), std::move(cfg));
    co_return co_await WithContext(ctx, std::move(op));
  }
  // Inside a tunnel: the stream that comes back is handshaken already.
  const bool pooled = NormalizeHTTPMaskMultiplex(cfg.HTTPMaskMultiplex) == "auto" && lowerTrim(cfg.HTTPMaskMode) != "ws";
  if (pooled) {
    if (auto client = getOrCreateHTTPMaskClient(cfg)) {
      sk::httpmask::TunnelDialOptions o;
      o.Mode = cfg.HTTPMaskMode;
      o.TLSEnabled = cfg.HTTPMaskTLSEnabled;
      o.HostOverride = cfg.HTTPMaskHost;
      o.PathRoot = cfg.HTTPMaskPathRoot;
      o.AuthKey = sk::ClientAEADSeed(cfg.Key);
      o.Upgrade = sk::TunnelUpgrade(cfg);
      o.Multiplex = cfg.HTTPMaskMultiplex;
      o.DialContext = dialFunc();
      auto t = co_await (*client)->DialTunnel(ctx, std::move(o));
      if (!t) {
        resetHTTPMaskClient();
        co_return Fail(ConnectError(addr_, t.error()));
      }
      co_return std::move(*t);
    }
  }
  auto t = co_await sk::DialHTTPMaskTunnel(ctx, cfg.ServerAddress, cfg, dialFunc());
  if (!t) co_return Fail(ConnectError(addr_, t.error()));
  co_return std::move(*t);
}

Task<Result<constant::ConnPtr>> Sudoku::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto cfg = BuildConfig(metadata.get());
  if (!cfg) co_return Fail(cfg.error());
  if (NormalizeHTTPMaskMultiplex(cfg->HTTPMaskMultiplex) == "on" && tunnelSetting(*cfg)) {
    // The stream's open frame carries the target: no session message.
    auto s = co_await dialMultiplex(ctx, cfg->TargetAddress);
    if (!s) co_return Fail(s.error());
    co_return NewConn(std::move(*s), *this);
  }
  if (!tunnelSetting(*cfg)) {
    auto c = co_await DialServer(ctx);
    if (!c) co_return Fail(c.error());
    auto s = co_await Handshake(ctx, std::move(*c), std::move(metadata));
    if (!s) co_return Fail(s.error());
    co_return NewConn(std::move(*s), *this);
  }
  const std::string target = cfg->TargetAddress;
  auto s = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!s) co_return Fail(s.error());
  NetConnPtr stream = std::move(*s);
  auto addr = sk::EncodeAddress(target);
  if (!addr) {
    (void)stream->Close();
    co_return Fail(Errorf("encode target address failed: %w", addr.error()));
  }
  auto send = sk::WriteKIPMessage(stream.get(), sk::KIPTypeOpenTCP, *addr);
  if (auto w = co_await WithContext(ctx, std::move(send)); !w) {
    (void)stream->Close();
    co_return Fail(Errorf("send target address failed: %w", w.error()));
  }
  co_return NewConn(std::move(stream), *this);
}

Task<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto cfg = BuildConfig(metadata.get());
  if (!cfg) co_return Fail(cfg.error());
  // Never the multiplex session: every UDP session has a stream of its own.
  auto s = co_await dialAndHandshake(ctx, std::move(*cfg));
  if (!s) co_return Fail(s.error());
  NetConnPtr stream = std::move(*s);
  if (auto w = co_await sk::WriteKIPMessage(stream.get(), sk::KIPTypeStartUoT, {}); !w) {
    (void)stream->Close();
    co_return Fail(Errorf("start uot failed: %w", w.error()));
  }
  NetPacketConnPtr pc = std::make_unique<sk::UoTPacketConn>(std::move(stream));
  co_return NewPacketConn(common::net::packet::NewThreadSafePacketConn(std::move(pc)), *this);
}

Task<Result<sk::multiplex::MultiplexClientPtr>> Sudoku::getOrCreateMuxClient(Context ctx) {
  {
    std::lock_guard lk(muxMu_);
    if (muxClient_ && !muxClient_->IsClosed()) co_return muxClient_;
  }
  auto turn = co_await muxCreate_.Scoped();
  if (!turn) co_return Fail(errors::Canceled());
  {
    std::lock_guard lk(muxMu_);
    if (muxClient_ && !muxClient_->IsClosed()) co_return muxClient_;
  }
  sk::ProtocolConfig cfg = baseConf_;  // no target: the session needs none
  auto s = co_await dialAndHandshake(ctx, std::move(cfg));
  if (!s) co_return Fail(s.error());
  auto c = co_await sk::multiplex::StartMultiplexClient(std::move(*s));
  if (!c) co_return Fail(c.error());
  std::lock_guard lk(muxMu_);
  muxClient_ = *c;
  co_return std::move(*c);
}

void Sudoku::resetMuxClient(const sk::multiplex::MultiplexClientPtr& c) {
  sk::multiplex::MultiplexClientPtr old;
  {
    std::lock_guard lk(muxMu_);
    if (!muxClient_ || (c && muxClient_ != c)) return;
    old = std::move(muxClient_);
  }
  old->Close();
}

Task<Result<NetConnPtr>> Sudoku::dialMultiplex(Context ctx, std::string target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = co_await getOrCreateMuxClient(ctx);
    if (!c) co_return Fail(c.error());
    auto s = co_await (*c)->Dial(ctx, target);
    if (s) co_return std::move(*s);
    // The caller gave up: that is its error, and the session (shared by every other stream)
    // stays. It is replaced only when it is closed or the open failed on it.
    if (auto e = ctx.Err()) co_return Fail(e);
    resetMuxClient(*c);
  }
  co_return Fail("multiplex open stream failed");
}

Result<void> Sudoku::Close() {
  resetMuxClient(nullptr);
  resetHTTPMaskClient();
  return {};
}

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& o) {
  if (o.Server.empty()) return Fail("server is required");
  if (o.Port < 1 || o.Port > 65535) return Failf("invalid port: {}", o.Port);
  // A key of blanks stands for the empty seed, the same for every such server.
  if (sk::TrimSpace(o.Key).empty()) return Fail("key is required");
  auto tableType = sk::NormalizeTableType(o.TableType);
  if (!tableType) return Fail(tableType.error());

  sk::ProtocolConfig c;
  c.AEADMethod = o.AEADMethod.empty() ? "chacha20-poly1305" : o.AEADMethod;
  int64_t pmin = o.PaddingMin.value_or(10), pmax = o.PaddingMax.value_or(30);
  if (!o.PaddingMin && o.PaddingMax && pmax < 10) pmin = pmax;
  if (o.PaddingMin && !o.PaddingMax && pmin > 30) pmax = pmin;
  c.PaddingMin = pmin;
  c.PaddingMax = pmax;
  c.EnablePureDownlink = o.EnablePureDownlink.value_or(true);
  c.DisableHTTPMask = o.HTTPMask ? !*o.HTTPMask : false;
  c.HTTPMaskMode = o.HTTPMaskMode.empty() ? "legacy" : o.HTTPMaskMode;
  c.HTTPMaskTLSEnabled = o.HTTPMaskTLS;
  c.HTTPMaskHost = o.HTTPMaskHost;
  c.HTTPMaskPathRoot = std::string(sk::TrimSpace(o.PathRoot));
  c.HTTPMaskMultiplex = o.HTTPMaskMultiplex.empty() ? "off" : o.HTTPMaskMultiplex;
  if (o.HTTPMaskBlock) {
    const auto& b = *o.HTTPMaskBlock;
    c.DisableHTTPMask = b.Disable;
    c.HTTPMaskTLSEnabled = b.TLS;
    c.HTTPMaskHost = b.Host;
    if (!b.Mode.empty()) c.HTTPMaskMode = b.Mode;
    if (!sk::TrimSpace(b.PathRoot).empty()) c.HTTPMaskPathRoot = std::string(sk::TrimSpace(b.PathRoot));
    c.HTTPMaskMultiplex = sk::TrimSpace(b.Multiplex).empty() ? "off" : std::string(sk::TrimSpace(b.Multiplex));
  }
  c.ServerAddress = JoinHostPort(o.Server, o.Port);
  c.Key = o.Key;
  c.HandshakeTimeoutSeconds = 5;
  auto tables = sk::NewTablesWithCustomPatterns(sk::ClientAEADSeed(o.Key), *tableType, o.CustomTable, o.CustomTables);
  if (!tables) return Fail(Errorf("build table(s) failed: %w", tables.error()));
  if (tables->size() == 1) {
    c.Table = (*tables)[0];
  } else {
    c.Tables = std::move(*tables);
  }
  auto base = NewBaseOption(o, o.Name, c.ServerAddress, constant::AdapterType::Sudoku, true);
  return std::make_shared<Sudoku>(std::move(base), o, std::move(c));
}

void RegisterSudoku() {
  RegisterProxyKind("sudoku", MakeProxyKind<SudokuOption>([](const SudokuOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewSudoku(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
