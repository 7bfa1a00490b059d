#include "listener/sudoku/sudoku.h"

#include "adapter/inbound/listen.h"
#include "common/net/relay.h"
#include "listener/inner/inner.h"
#include "listener/kit/auth_log.h"
#include "listener/kit/kit.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"
#include "common/utils/uuid.h"
#include "transport/sudoku/early_handshake_mask.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/multiplex/multiplex.h"
#include "transport/sudoku/uot.h"
#include "transport/sudoku/table.h"
#include "listener/handler/server_handler.h"

namespace lunvo::listener::sudoku {

namespace sk = transport::sudoku;

// What every connection task shares; read-only after New.
struct Service {
  // Complete before the front copies it in New. A connection task works on its own copy, or on the
  // config the front returned for that connection.
  sk::ProtocolConfig conf;
  handler::ListenerHandlerPtr handler;
  std::shared_ptr<constant::Tunnel> tunnel;  // not owning: the tunnel outlives the listener
  std::string fallback;
  std::shared_ptr<sk::httpmask::HTTPMaskTunnelServer> front;
  // Atomic because Close may set it from one thread while accept loops read it on others.
  std::atomic<bool> closed{false};
  kit::FailedAuthLog failedAuth;  // one warning per prober per window
};

namespace {

// Bounds only the replay of recorded bytes; the deadline is lifted again before the relay starts,
// so a long transfer is not cut off.
constexpr auto kFallbackWriteTimeout = std::chrono::seconds(3);

// A target the dispatcher can use: a "host:port" text the SOCKS codec reads, with a port, as
// an address object of network.
std::optional<Addr> usableTarget(std::string_view target, std::string network) {
  auto a = transport::socks5::ParseAddr(target);
  if (!a) return std::nullopt;
  auto addr = transport::socks5::ToAddr(*a, std::move(network));
  if (!addr || addr->Port() == 0) return std::nullopt;
  return addr;
}

// Replays what the failed handshake had already read from the client, then joins the two
// connections, so the fallback sees the stream from its first byte. Takes over both connections
// and closes both if the replay fails.
Task<void> relayToFallback(std::vector<uint8_t> recorded, NetConnPtr accepted, NetConnPtr fallback) {
  if (!recorded.empty()) {
    (void)fallback->SetWriteDeadline(std::chrono::steady_clock::now() + kFallbackWriteTimeout);
    // Must finish before Relay starts, or newer client bytes could overtake the recorded ones. The
    // span stays valid across the suspension because recorded is a by-value parameter kept in the
    // coroutine frame.
    auto w = co_await fallback->Write(std::as_bytes(std::span(recorded)));
    if (!w) {
      (void)fallback->Close();
      (void)accepted->Close();
      co_return;
    }
    (void)fallback->SetWriteDeadline(kNoDeadline);
  }
  co_await common::net::Relay(std::move(accepted), std::move(fallback));
}

Task<void> serveTCP(std::shared_ptr<Service> svc, sk::ServerSession s, std::string remote) {
  auto target = usableTarget(s.Target, "tcp");
  if (!target) {
    log::Warnln("[Sudoku] invalid target from {}: \"{}\"", remote, s.Target);
    (void)s.Conn->Close();
    co_return;
  }
  co_await svc->handler->HandleSocket(std::move(*target), std::move(s.Conn));
}

// One datagram of a UoT session in the form the tunnel takes. It owns its payload and shares the
// writer, so the writer object lives as long as a packet refers to it, even after serveUoT has
// closed it.
class uotPacket final : public constant::UDPPacket {
public:
  uotPacket(std::vector<std::byte> payload, std::shared_ptr<sk::UoTPacketConn> writer, Addr src)
      : payload_(std::move(payload)), writer_(std::move(writer)), src_(std::move(src)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // clear() alone would keep the capacity, so shrink_to_fit asks for the memory back too. Spans
  // obtained earlier from Data() are invalid afterwards.
  void Drop() override {
    payload_.clear();
    payload_.shrink_to_fit();
  }
  // The session's generated source, equal for all packets of one session, and not the client's
  // network address.
  Addr LocalAddr() const override { return src_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const Addr& from) override {
    co_return co_await writer_->WriteTo(b, from);
  }

private:
  std::vector<std::byte> payload_;
  std::shared_ptr<sk::UoTPacketConn> writer_;
  Addr src_;
};

Task<void> serveUoT(std::shared_ptr<Service> svc, NetConnPtr stream) {
  const Addr remote = stream->RemoteAddr();
  auto pc = std::make_shared<sk::UoTPacketConn>(std::move(stream));
  // One source for the whole session, named by a fresh UUID, so the dispatcher keeps one
  // mapping per session and two sessions of one client never share one.
  const Addr src = Addr::Text(std::string(constant::String(constant::Type::Sudoku)), common::utils::NewUUIDV4().String())
                       .WithRaw(std::make_shared<const Addr>(remote));
  Error end;
  for (;;) {
    auto d = co_await sk::ReadDatagram(pc->Stream());
    if (!d) {
      end = d.error();
      break;
    }
    auto target = usableTarget(d->addr, "udp");
    if (!target) {
      log::Debugln("[Sudoku][UoT] drop invalid target: {}", d->addr);
      continue;
    }
    auto pkt = std::make_shared<uotPacket>(std::move(d->payload), pc, src);
    auto pm = adapter::inbound::NewPacket(*target, pkt, constant::Type::Sudoku, svc->handler->Config().Additions);
    svc->tunnel->HandleUDPPacket(std::move(pm.packet), std::move(pm.metadata));
  }
  if (!end.Is(errors::EOF_())) log::Debugln("[Sudoku][UoT] session closed: {}", end.message());
  (void)pc->Close();
}

Task<void> serveMuxStream(std::shared_ptr<Service> svc, Addr target, NetConnPtr stream) {
  co_await svc->handler->HandleSocket(std::move(target), std::move(stream));
}

Task<void> serveMux(std::shared_ptr<Service> svc, NetConnPtr conn) {
  auto srv = sk::multiplex::AcceptMultiplexServer(std::move(conn));
  if (!srv) co_return;
  for (;;) {
    auto s = co_await (*srv)->AcceptTCP();
    if (!s) {
      if ((*srv)->IsClosed()) break;
      continue;  // a stream whose target did not decode; the session goes on
    }
    auto target = usableTarget(s->target, "tcp");
    if (!target) {
      (void)s->stream->Close();
      continue;
    }
    auto ex = s->stream->GetExecutor();
    asio::co_spawn(ex, serveMuxStream(svc, std::move(*target), std::move(s->stream)), logOnError);
  }
  (*srv)->Close();
}

Task<void> handleConn(std::shared_ptr<Service> svc, NetConnPtr accepted) {
  // Taken now because accepted is moved into the front below, while the log lines and the
  // failed-handshake warning still need the address.
  const Addr remoteAddr = accepted->RemoteAddr();
  const std::string remote = remoteAddr.String();
  log::Debugln("[Sudoku] accepted {}", remote);
  auto out = co_await svc->front->WrapConn(std::move(accepted));
  if (!out || out->handled) co_return;  // an error closed it; a handled one was served
  NetConnPtr conn = std::move(out->conn);
  if (!conn) co_return;
  // Copied in either case, so moving cfg into the handshake leaves the shared settings intact.
  sk::ProtocolConfig cfg = out->cfg ? *out->cfg : svc->conf;
  // A refused HTTP request, with a fallback: it gets the fallback's answer, no handshake.
  if (auto* pre = dynamic_cast<sk::httpmask::PreBufferedConn*>(conn.get());
      pre && pre->IsHTTPMaskRejected() && !svc->fallback.empty()) {
    auto fb = inner::HandleTcp(svc->tunnel, svc->fallback, "");
    if (!fb) {
      (void)conn->Close();
      co_return;
    }
    // Nothing is replayed here, unlike in relayToFallback, because ServerHandshake has not read
    // from conn.
    co_await common::net::Relay(std::move(conn), std::move(*fb));
    co_return;
  }
  auto hs = co_await sk::ServerHandshake(std::move(conn), std::move(cfg));
  if (!hs) {
    auto& f = hs.error();
    // A suspicious failure carries the bytes read so far, which makes the replay to the fallback
    // possible. Other failures are logged at debug level and closed.
    if (f.suspicious) {
      svc->failedAuth.Warn(remoteAddr, fmt::format("[Sudoku] suspicious handshake from {}: {}", remote, f.err.message()));
      if (!svc->fallback.empty() && f.conn) {
        if (auto fb = inner::HandleTcp(svc->tunnel, svc->fallback, ""); fb) {
          co_await relayToFallback(std::move(f.suspicious->Recorded), std::move(f.conn), std::move(*fb));
          co_return;
        }
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from {}: {}", remote, f.err.message());
    }
    // Reached by plain failures, and by suspicious ones when no fallback is set or it could not be
    // opened. A relayed connection has returned above, since its f.conn was moved away.
    if (f.conn) (void)f.conn->Close();
    co_return;
  }
  // The pointer into hs stays valid during the await because hs lives in this coroutine's frame.
  auto session = co_await sk::ReadServerSession(std::move(hs->conn), &hs->zoda);
  if (!session) {
    log::Warnln("[Sudoku] read session failed from {}: {}", remote, session.error().message());
    co_return;
  }
  // TCP needs both the target and the connection, so the whole session moves; the other two kinds
  // carry their targets inside the stream.
  switch (session->Type) {
    case sk::SessionType::TCP: co_await serveTCP(svc, std::move(*session), remote); break;
    case sk::SessionType::UoT: co_await serveUoT(svc, std::move(session->Conn)); break;
    case sk::SessionType::Multiplex: co_await serveMux(svc, std::move(session->Conn)); break;
  }
}

}  // namespace

// Ends when closed() is true after a failed accept, or when the error itself says the listener is
// closed. Other errors are retried. serve has to return quickly, as this loop accepts nothing
// until it does.
Task<void> AcceptLoop(std::shared_ptr<NetListener> ln, std::function<bool()> closed, std::function<void(NetConnPtr)> serve) {
  kit::ErrorBackoff backoff;
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      if (closed() || conn.error().Is(errors::NetClosed())) co_return;
      // Keeps a lasting error, such as running out of descriptors, from becoming a busy loop. A
      // successful accept resets the delay.
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    serve(std::move(*conn));
  }
}

Result<std::shared_ptr<Listener>> Listener::New(const SudokuServer& s, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  auto h = handler::NewServerHandler(tunnel, constant::Type::Sudoku, "DEFAULT-SUDOKU", std::move(additions), s.MuxOption);
  if (!h) return Fail(h.error());

  // A key of blanks would give every such server the same empty, public seed.
  if (sk::TrimSpace(s.Key).empty()) return Fail("sudoku inbound requires key");
  auto svc = std::make_shared<Service>();
  svc->handler = std::move(*h);
  // The aliasing constructor with an empty owner yields a pointer that never deletes the tunnel.
  svc->tunnel = std::shared_ptr<constant::Tunnel>(std::shared_ptr<void>(), &tunnel);
  auto tableType = sk::NormalizeTableType(s.TableType);
  if (!tableType) return Fail(tableType.error());
  sk::ProtocolConfig& c = svc->conf;
  // A single given bound drags the other's default along when they would cross: only a maximum of
  // 5 gives 5 to 5 instead of 10 to 5, and only a minimum of 40 gives 40 to 40.
  int64_t pmin = s.PaddingMin.value_or(10), pmax = s.PaddingMax.value_or(30);
  if (!s.PaddingMin && s.PaddingMax && pmax < 10) pmin = pmax;
  if (s.PaddingMin && !s.PaddingMax && pmin > 30) pmax = pmin;
  c.Key = s.Key;
  c.AEADMethod = s.AEADMethod.empty() ? "chacha20-poly1305" : s.AEADMethod;
  c.PaddingMin = pmin;
  c.PaddingMax = pmax;
  c.EnablePureDownlink = s.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = s.HandshakeTimeoutSecond.value_or(5);
  c.DisableHTTPMask = s.DisableHTTPMask;
  c.HTTPMaskMode = s.HTTPMaskMode;
  c.HTTPMaskPathRoot = std::string(sk::TrimSpace(s.PathRoot));
  auto tables = sk::NewServerTablesWithCustomPatterns(sk::ServerAEADSeed(s.Key), *tableType, s.CustomTable, s.CustomTables);
  if (!tables) return Fail(tables.error());
  // A single table goes into Table; any other count goes into Tables.
  if (tables->size() == 1) {
    c.Table = (*tables)[0];
  } else {
    c.Tables = std::move(*tables);
  }
  svc->fallback = std::string(sk::TrimSpace(s.Fallback));
  // The front gets a snapshot of conf, so a field set after this line would not reach it. The flag
  // needs the fallback to be set first as well.
  svc->front = sk::NewHTTPMaskTunnelServer(std::make_shared<const sk::ProtocolConfig>(svc->conf), !svc->fallback.empty());

  // The socket is opened last, once nothing else can fail, so a failed New leaves none open.
  auto ln = adapter::inbound::Listen(DefaultRuntime().executor(), Context::Background(), "tcp", s.Listen);
  if (!ln) return Fail(ln.error());
  auto self = std::shared_ptr<Listener>(new Listener());
  self->listener_ = std::shared_ptr<NetListener>(std::move(*ln));
  self->service_ = svc;
  self->addr_ = s.Listen;
  // Both callbacks capture svc, not self. Holding self would keep the Listener alive through its
  // own accept loops, and its destructor, which closes the socket, could not run.
  auto closed = [svc] { return svc->closed.load(); };
  auto serve = [svc](NetConnPtr c) {
    auto ex = c->GetExecutor();
    asio::co_spawn(ex, handleConn(svc, std::move(c)), logOnError);
  };
  // Starts one loop per executor, all accepting from the same listener.
  for (const auto& ex : adapter::inbound::AcceptExecutors(*self->listener_))
    asio::co_spawn(ex, AcceptLoop(self->listener_, closed, serve), logOnError);
  return self;
}

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const { return listener_ ? listener_->ListenAddr().String() : std::string(); }

std::vector<std::string> Listener::AddrList() const { return {Address()}; }

const sk::ProtocolConfig& Listener::ProtoConf() const { return service_->conf; }

// Stops accepting only; connections already handed to tasks are not touched here.
Result<void> Listener::Close() {
  if (!listener_) return {};
  // Set before the socket closes, so a loop whose Accept then fails sees the flag and ends instead
  // of backing off.
  service_->closed = true;
  return listener_->Close();
}

SudokuServer SettingsOf(const inbound::SudokuOption& o, std::string listen) {
  SudokuServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Key = o.Key;
  s.AEADMethod = o.AEADMethod;
  s.PaddingMin = o.PaddingMin;
  s.PaddingMax = o.PaddingMax;
  s.TableType = o.TableType;
  s.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
  s.EnablePureDownlink = o.EnablePureDownlink;
  s.CustomTable = o.CustomTable;
  s.CustomTables = o.CustomTables;
  s.DisableHTTPMask = o.DisableHTTPMask;
  s.HTTPMaskMode = o.HTTPMaskMode;
  s.PathRoot = std::string(sk::TrimSpace(o.PathRoot));
  // The nested block overrides the flat options. Disable is taken even when false, but Mode and
  // PathRoot only when not empty: a nested root of blanks leaves a flat root "a" in place.
  if (o.HTTPMask) {
    s.DisableHTTPMask = o.HTTPMask->Disable;
    if (!o.HTTPMask->Mode.empty()) s.HTTPMaskMode = o.HTTPMask->Mode;
    if (auto root = sk::TrimSpace(o.HTTPMask->PathRoot); !root.empty()) s.PathRoot = std::string(root);
  }
  s.Fallback = std::string(sk::TrimSpace(o.Fallback));
  s.MuxOption.Padding = o.MuxOption.Padding;
  s.MuxOption.Brutal.Enabled = o.MuxOption.Brutal.Enabled;
  s.MuxOption.Brutal.Up = o.MuxOption.Brutal.Up;
  s.MuxOption.Brutal.Down = o.MuxOption.Brutal.Down;
  return s;
}

namespace {

// The servers of one entry, one per address.
class Servers final : public inbound::RunningServer {
public:
  std::vector<std::string> AddrList() const override {
    std::vector<std::string> out;
    for (const auto& l : list) out.push_back(l->Address());
    return out;
  }
  // Goes on past a failure, so one listener that fails to close does not leave the later ones
  // open.
  Result<void> Close() override {
    std::vector<Error> errs;
    for (const auto& l : list)
      if (auto r = l->Close(); !r) errs.push_back(r.error());
    if (errs.empty()) return {};
    return Fail(Error::Join(std::move(errs)));
  }
  std::vector<std::shared_ptr<Listener>> list;
};

Result<inbound::RunningServerPtr> runSudoku(const inbound::ServerStart& start) {
  const auto* o = inbound::OptionOf<inbound::SudokuOption>(start);
  if (!o) return Fail("sudoku: wrong option record");
  if (o->Key.empty()) return Fail("sudoku inbound requires key");
  inbound::SudokuOption copy = *o;
  auto base = inbound::Base::New(copy);
  if (!base) return Fail(base.error());
  auto servers = std::make_shared<Servers>();
  std::vector<Error> errs;
  // Tries each address even after one fails, so the joined error reports all the failures at once.
  for (const auto& addr : inbound::SplitAddresses(base->RawAddress())) {
    auto l = Listener::New(SettingsOf(*o, addr), start.tunnel, start.additions);
    if (!l) errs.push_back(l.error());
    else servers->list.push_back(std::move(*l));
  }
  // The entry keeps a server only when it started whole: a failed start leaves no socket open.
  if (!errs.empty()) {
    (void)servers->Close();
    return Fail(Error::Join(std::move(errs)));
  }
  std::string addrs;
  for (const auto& a : servers->AddrList()) addrs += (addrs.empty() ? "" : ",") + a;
  log::Infoln("Sudoku[{}] inbound listening at: {}", start.name, addrs);
  return inbound::RunningServerPtr(std::move(servers));
}

}  // namespace

inbound::ServerRegistration Server() { return {.kind = "sudoku", .run = &runSudoku}; }
void Register() { (void)inbound::RegisterServer(Server()); }

}  // namespace lunvo::listener::sudoku
