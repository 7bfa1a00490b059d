/*
 * Carries TCP, UDP and DNS traffic through a tailnet node that the first use starts. One caller
 * launches the start in a detached coroutine, which starts the node, edits its preferences and
 * spawns a watch on the backend state. Callers pass two gates, startDone_ and backendInit_, each a
 * channel closed once after its result is stored under mu_. Past them a TCP dial checks the route
 * and dials, UDP opens a packet socket, and DNS hands the node the first question. Close may come
 * while the start is running, so the two settle through flags under mu_ who closes the node.
 */
#include "adapter/outbound/tailscale/tailscale.h"

#include <cstdlib>

#include "adapter/outbound/frame.h"
#include "adapter/parser.h"
#include "common/dnsmsg/msg.h"
#include "component/ca/pool.h"
#include "log/log.h"

namespace lunvo::adapter::outbound::tailscale {
namespace {

using namespace std::chrono_literals;
using component::resolver::MsgPtr;

// The node library reads its switches when it starts, so this runs before any node exists.
const bool kNoLogUploadSet = [] {
  ::setenv(kNoLogUploadVariable, "true", 1);
  return true;
}();

constexpr auto kPrefsTimeout = 30s;

std::mutex gBinderMu;
DnsBinder gBinder;  // guarded by gBinderMu

DnsBinder binder() {
  std::lock_guard lock(gBinderMu);
  return gBinder;
}

// Completes when s is closed; cancelled waits end with errors::Canceled().
Task<Result<void>> waitClosed(Signal* s) {
  co_await QuietCancellation();
  // Nothing here sends on the signal, so the receive ends either by the channel's closing, which
  // counts as success and also holds for a late caller, or by cancellation, which becomes the
  // error.
  auto [ec] = co_await s->async_receive(use_result);
  if (ec == asio::experimental::error::channel_closed) co_return Result<void>{};
  co_return Fail(errors::Canceled());
}

// The DNS transport holds the adapter weakly: the resolver and the registration it feeds are
// owned by the adapter itself.
Task<Result<MsgPtr>> exchangeThrough(std::weak_ptr<Tailscale> weak, Context ctx, MsgPtr query) {
  auto self = weak.lock();
  if (!self) co_return Fail(ErrClosed());
  co_return co_await self->ExchangeDNS(std::move(ctx), std::move(query));
}

}  // namespace

void SetDnsBinder(DnsBinder b) {
  std::lock_guard lock(gBinderMu);
  gBinder = std::move(b);
}

const Error& ErrClosed() {
  static const Error& e = *new Error(Error::New("tailscale outbound closed"));
  return e;
}

// Leaves node_ empty: the node's settings need this object's dialer, so NewTailscale makes the
// node afterwards and stores it before handing the adapter out. ctx_ hangs from the background
// context, not from a caller's, and ends when Close calls cancel_.
Tailscale::Tailscale(BaseOption base, TailscaleOption option, std::string stateDir)
    : Base(std::move(base)),
      option_(std::move(option)),
      stateDir_(std::move(stateDir)),
      startDone_(std::make_unique<Signal>(DefaultRuntime().executor(), 1)),
      backendInit_(std::make_unique<Signal>(DefaultRuntime().executor(), 1)) {
  (void)kNoLogUploadSet;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  SetDialer(option_.NewDialer(DialOptions()));
}

Tailscale::~Tailscale() {
  std::function<void()> undo;
  {
    std::lock_guard lock(mu_);
    undo = std::move(unregisterDNS_);
  }
  if (undo) undo();
}

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// ---- start and the backend wait -------------------------------------------------------------

Task<Result<void>> Tailscale::EnsureStarted(Context ctx) {
  co_await QuietCancellation();
  auto s = co_await start(ctx);
  if (!s) co_return s;
  co_return co_await waitBackendInitialized(ctx);
}

// Moving phase_ from NotStarted to Running under mu_ picks one launcher: of eight dials at once,
// one spawns runStart and seven go straight to the wait. After the start is done, or Close has
// made it final, the signal is already closed and the stored result comes back at once.
Task<Result<void>> Tailscale::start(Context ctx) {
  co_await QuietCancellation();
  bool run = false;
  {
    std::lock_guard lock(mu_);
    if (phase_ == StartPhase::NotStarted) {
      phase_ = StartPhase::Running;
      run = true;
    }
  }
  // The start is the adapter's, not the caller's: a dial that gives up does not abandon it
  // half way, and every caller waits for it under its own context.
  if (run) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, runStart(self()), logOnError);
  }
  auto wait = waitClosed(startDone_.get());
  auto w = co_await WithContext(ctx, std::move(wait));
  if (!w) co_return w;
  Error err;
  {
    std::lock_guard lock(mu_);
    err = startErr_;
  }
  if (err) co_return Fail(err);
  co_return Result<void>{};
}

// Each way out calls finishStart; a path without it would leave callers waiting on startDone_
// until their contexts end.
Task<void> Tailscale::runStart(std::shared_ptr<Tailscale> self) {
  co_await QuietCancellation();
  auto started = co_await self->node_->Start();
  if (!started) {
    self->finishStart(started.error());
    co_return;
  }
  bool closed = false;
  {
    // Setting serverStarted_ and reading closed_ under one lock pairs with Close, which sets
    // closed_ and reads serverStarted_ the same way. Whichever comes second sees the other's flag
    // and closes the node, so a Close during the start is not missed.
    std::lock_guard lock(self->mu_);
    self->serverStarted_ = true;
    closed = self->closed_;
  }
  if (closed) {
    // Close ran while the node was starting and found nothing to close.
    (void)self->node_->Close();
    self->finishStart(ErrClosed());
    co_return;
  }
  // Derived from ctx_, so Close cuts the edit short. If the edit fails the start has failed for
  // good, yet serverStarted_ is set and Close still closes the node.
  auto [pctx, pcancel] = Context::WithTimeout(self->ctx_, kPrefsTimeout);
  auto prefs = co_await self->applyPrefs(pctx);
  if (!prefs) {
    self->finishStart(prefs.error());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watchBackendState(self), logOnError);
  self->finishStart(Error{});
}

// Stores the result before closing the signal, so a woken waiter reads the final startErr_. An
// empty Error means success, which leaves the backend gate to the watch.
void Tailscale::finishStart(Error err) {
  {
    std::lock_guard lock(mu_);
    // The first result stands. Close may finish a start that a dial is launching at that moment;
    // runStart's own call then stops here, and the first error is not overwritten.
    if (phase_ == StartPhase::Done) return;
    phase_ = StartPhase::Done;
    startErr_ = err;
  }
  // A failed start is final, and so is the backend wait it would have led to.
  if (err) setBackendInitialized(err);
  startDone_->close();
}

void Tailscale::setBackendInitialized(Error err) {
  {
    std::lock_guard lock(mu_);
    // A watch that stays on for an exit node ends with an error when Close cancels ctx_; by then
    // the gate has fired and that error is dropped.
    if (backendFired_) return;
    backendFired_ = true;
    backendErr_ = std::move(err);
  }
  backendInit_->close();
}

Task<Result<void>> Tailscale::waitBackendInitialized(Context ctx) {
  co_await QuietCancellation();
  auto wait = waitClosed(backendInit_.get());
  // Two limits apply: ctx_ ends the wait when the adapter closes, ctx when this caller gives up. A
  // 300 ms dial on a backend that reports nothing ends with its own deadline, while the watch goes
  // on for other callers.
  auto bounded = WithContext(ctx_, std::move(wait));
  auto w = co_await WithContext(ctx, std::move(bounded));
  if (!w) co_return w;
  Error err;
  {
    std::lock_guard lock(mu_);
    err = backendErr_;
  }
  if (err) co_return Fail(err);
  co_return Result<void>{};
}

// Opens the dial gate at the first state other than NoState, then, for an exit node that needs the
// status, waits for Running and sets it. For the states NoState, Running the first is skipped and
// the second does both in one pass, which is why the loop does not continue after opening the
// gate.
Task<void> Tailscale::watchBackendState(std::shared_ptr<Tailscale> self) {
  co_await QuietCancellation();
  auto opened = co_await self->node_->WatchNotifications(self->ctx_, true);
  if (!opened) {
    self->setBackendInitialized(opened.error());
    co_return;
  }
  NotificationWatchPtr watch = std::move(*opened);
  struct CloseWatch {
    NotificationWatch& w;
    ~CloseWatch() { w.Close(); }
  } closeWatch{*watch};
  const bool needsStatus = ExitNodeNeedsStatus(self->option_);
  bool initialized = false;
  for (;;) {
    auto next = watch->Next();
    auto n = co_await WithContext(self->ctx_, std::move(next));
    if (!n) {
      self->setBackendInitialized(n.error());
      co_return;
    }
    if (!n->State) continue;
    if (!initialized) {
      if (*n->State == BackendState::NoState) continue;
      initialized = true;
      self->setBackendInitialized(Error{});
      if (!needsStatus) co_return;
    }
    if (*n->State != BackendState::Running) continue;
    // An exit node named by address or name is only known once the node runs.
    if (auto r = co_await self->applyExitNodePrefs(self->ctx_); !r) {
      // Dials have been let through by now, so a failure has no waiter to go to; it is logged, and
      // the watch ends without a second try.
      log::Warnln("[Tailscale]({}) set exit node failed: {}", self->name_, r.error().message());
    }
    co_return;
  }
}

// ---- preferences ----------------------------------------------------------------------------

Task<Result<void>> Tailscale::applyPrefs(Context ctx) {
  co_await QuietCancellation();
  auto prefs = BuildMaskedPrefs(option_);
  if (!prefs) co_return Result<void>{};
  co_return co_await node_->EditPrefs(std::move(ctx), std::move(*prefs));
}

Task<Result<void>> Tailscale::applyExitNodePrefs(Context ctx) {
  co_await QuietCancellation();
  // One 30 s limit covers both calls: a status that takes 20 s leaves 10 s for the edit. The
  // status comes first because the exit node is resolved against it.
  auto [tctx, tcancel] = Context::WithTimeout(ctx, kPrefsTimeout);
  auto st = co_await node_->GetStatus(tctx);
  if (!st) co_return Fail(st.error());
  auto prefs = BuildExitNodePrefs(option_, *node_, *st);
  if (!prefs) co_return Fail(prefs.error());
  co_return co_await node_->EditPrefs(tctx, std::move(*prefs));
}

// ---- dial, packet listen, resolve -----------------------------------------------------------

Result<void> Tailscale::needResolver() const {
  if (!dnsResolver_) return Fail("tailscale DNS is not installed in this process");
  return {};
}

Task<Result<void>> Tailscale::CheckRoute(Context ctx, std::string network, std::string address) {
  co_await QuietCancellation();
  auto ap = AddrPort::Parse(address);
  if (!ap) co_return Failf("dial {} {}: not an IP address and port", network, address);
  auto routed = co_await node_->Routes(std::move(ctx), network, *ap);
  if (!routed) co_return Fail(routed.error());
  if (!*routed) {
    co_return Failf("destination {} is not routed by Tailscale; configure exit-node or accept an advertised subnet route",
                    ap->String());
  }
  co_return Result<void>{};
}

// Works as the dialer's network step, so the route is checked for the very address about to be
// dialed, after any name was resolved. The shared self keeps the adapter alive while the call
// runs.
Task<Result<NetConnPtr>> Tailscale::dialThrough(std::shared_ptr<Tailscale> self, Context ctx, std::string network,
                                                std::string address) {
  co_await QuietCancellation();
  auto ok = co_await self->CheckRoute(ctx, network, address);
  if (!ok) co_return Fail(ok.error());
  co_return co_await self->node_->Dial(std::move(ctx), std::move(network), std::move(address));
}

Task<Result<constant::ConnPtr>> Tailscale::DialContext(Context ctx, constant::MetadataPtr metadata) {
  co_await QuietCancellation();
  if (auto r = co_await EnsureStarted(ctx); !r) co_return Fail(r.error());
  if (!metadata->DstIP.IsValid()) {
    if (auto r = needResolver(); !r) co_return Fail(r.error());
  }
  auto opts = DialOptions();
  if (dnsResolver_) opts.push_back(dialer::WithResolver(dnsResolver_));
  opts.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(
      [self = self()](const Context& c, std::string network, std::string address) {
        return dialThrough(self, c, std::move(network), std::move(address));
      })));
  auto d = dialer::NewDialer(std::move(opts));
  auto conn = co_await d.DialContext(ctx, "tcp", metadata->RemoteAddress());
  if (!conn) co_return Fail(conn.error());
  if (*conn == nullptr) co_return Fail("conn is nil");
  co_return NewConn(std::move(*conn), *this);
}

Task<Result<void>> Tailscale::ResolveUDP(Context ctx, constant::MetadataPtr metadata) {
  co_await QuietCancellation();
  // No host leaves DstIP as given. With a host, the resolved address replaces DstIP even if one
  // was set, and the caller sees the change, since the metadata is shared.
  if (metadata->Host.empty()) co_return Result<void>{};
  if (auto r = needResolver(); !r) co_return Fail(Error::Wrap("can't resolve ip: " + r.error().message(), r.error()));
  auto ip = co_await ResolveIPWithResolver(ctx, metadata->Host, Prefer(), dnsResolver_);
  if (!ip) co_return Fail(Error::Wrap("can't resolve ip: " + ip.error().message(), ip.error()));
  metadata->DstIP = *ip;
  co_return Result<void>{};
}

Task<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  co_await QuietCancellation();
  if (auto r = co_await EnsureStarted(ctx); !r) co_return Fail(r.error());
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  auto [ip4, ip6] = node_->TailscaleIPs();
  const bool to6 = metadata->DstIP.IsValid() && !metadata->DstIP.Unmap().Is4();
  const std::string local = AddrPort(to6 ? ip6 : ip4, 0).String();
  // UDP gets no route check: the node drops what it cannot carry.
  auto pc = co_await node_->ListenPacket("udp", local);
  if (!pc) co_return Fail(pc.error());
  if (*pc == nullptr) co_return Fail("packetConn is nil");
  co_return NewPacketConn(std::move(*pc), *this);
}

// ---- DNS through the tailnet ----------------------------------------------------------------

Task<Result<MsgPtr>> Tailscale::ExchangeDNS(Context ctx, MsgPtr query) {
  co_await QuietCancellation();
  if (!query || query->question.empty()) co_return Fail("should have one question at least");
  if (auto r = co_await EnsureStarted(ctx); !r) co_return Fail(r.error());
  const auto& q = query->question.front();
  if (!dns::KnownType(q.qtype)) co_return Failf("unsupported query type: {}", q.qtype);
  auto raw = co_await node_->QueryDNS(ctx, q.name, dns::TypeString(q.qtype));
  if (!raw) co_return Fail(raw.error());
  auto answer = dns::Unpack(*raw);
  if (!answer) co_return Fail(answer.error());
  // DNS clients match a reply to its query by this id, so the one from the node's answer is
  // replaced.
  answer->hdr.id = query->hdr.id;
  co_return std::make_shared<dns::Msg>(std::move(*answer));
}

// ---- close ----------------------------------------------------------------------------------

Result<void> Tailscale::Close() {
  std::function<void()> undo;
  bool started = false;
  bool neverRan = false;
  {
    std::lock_guard lock(mu_);
    // Ending the context only posts its callbacks, so it may run under the lock, which keeps
    // two Close calls from ending it at once.
    cancel_();
    undo = std::move(unregisterDNS_);
    // A moved-from function may still hold something, so it is cleared for a second Close and the
    // destructor to find nothing.
    unregisterDNS_ = nullptr;
    closed_ = true;
    started = serverStarted_;
    neverRan = phase_ == StartPhase::NotStarted;
  }
  if (undo) undo();
  // Makes later dials fail with ErrClosed instead of starting the node. A start still in progress
  // takes neither branch: runStart sees closed_ and closes the node itself.
  if (neverRan) finishStart(ErrClosed());
  if (started) return node_->Close();
  return {};
}

// ---- construction ---------------------------------------------------------------------------

Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& o, const NodeMaker& make) {
  auto dir = ResolveStateDir(o, constant::Path());
  if (!dir) return Fail(dir.error());
  auto base = NewBaseOption(o, o.Name, o.ControlURL.empty() ? std::string("tailscale") : o.ControlURL,
                            constant::AdapterType::Tailscale, o.UDP);
  base.TFO = false;
  base.MPTCP = false;
  base.XUDP = false;
  auto t = std::make_shared<Tailscale>(std::move(base), o, *dir);

  NodeSettings s;
  s.Dir = *dir;
  s.Hostname = o.Hostname;
  s.AuthKey = o.AuthKey;
  s.ControlURL = o.ControlURL;
  s.Ephemeral = o.Ephemeral;
  s.UserLog = [name = o.Name](const std::string& m) { log::Infoln("[Tailscale]({}) {}", name, m); };
  s.LibraryLog = [name = o.Name](const std::string& m) { log::Debugln("[Tailscale]({}) {}", name, m); };
  // The node's own sockets obey the adapter's interface, routing mark and dialer proxy.
  constant::DialerPtr engineDialer = t->GetDialer();
  // Holds the dialer, not the adapter: the adapter owns the node, and the node would otherwise own
  // the adapter through its settings.
  s.Dial = [engineDialer](Context ctx, std::string network, std::string address) {
    return engineDialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  s.ListenPacket = [engineDialer](Context ctx, std::string network, std::string address) {
    return engineDialer->ListenPacket(std::move(ctx), std::move(network), std::move(address), AddrPort{});
  };
  s.RootCAs = component::ca::GetCertPool();
  // Coordination and relay servers are found with the DNS every proxy server is found with.
  s.Lookup = [](Context ctx, std::string host) {
    return component::resolver::LookupIPWithResolver(std::move(ctx), std::move(host),
                                                     component::resolver::ProxyServerResolver());
  };
  auto node = make(std::move(s));
  if (!node) return Fail(node.error());
  t->node_ = std::move(*node);

  if (auto bind = binder()) {
    DnsTransport transport;
    transport.Name = o.Name;
    transport.Address = "tailscale://" + o.Name;
    transport.Exchange = [weak = std::weak_ptr<Tailscale>(t)](Context ctx, MsgPtr query) {
      return exchangeThrough(weak, std::move(ctx), std::move(query));
    };
    auto binding = bind(transport);
    // The resolver is stored before the adapter is handed out and not changed later, so dials read
    // it without a lock; the undo is taken by Close and needs mu_.
    t->dnsResolver_ = std::move(binding.Resolver);
    std::lock_guard lock(t->mu_);
    t->unregisterDNS_ = std::move(binding.Unregister);
  }
  return t;
}

// No maker is passed to NewTailscale, so adapters built from configuration get the node of
// NewUnavailableNode.
void RegisterTailscale() {
  RegisterProxyKind("tailscale", MakeProxyKind<TailscaleOption>([](const TailscaleOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewTailscale(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound::tailscale
