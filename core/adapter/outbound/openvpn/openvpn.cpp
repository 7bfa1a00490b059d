/*
 * Carries traffic through one OpenVPN client session at a time. Start hands over to run, which
 * connects a link, performs the handshake, builds a stack device on the pushed prefixes and spawns
 * two packet pumps on the session's executor. Whichever pump ends first stops the other through a
 * shared PumpState and clears the running state, so that a later Start builds a new session. mu_
 * guards that state for short sections, while the one-token channel runSlot_ serialises whole
 * starts, which span co_awaits. Close cancels runCtx_, which run checks both before it connects
 * and after the handshake.
 */
#include "adapter/outbound/openvpn/openvpn.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter/outbound/frame.h"
#include "adapter/parser.h"
#include "component/netstack/device.h"
#include "log/log.h"
#include "transport/openvpn/link.h"
#include "transport/openvpn/session.h"

namespace lunvo::adapter::outbound {

namespace ovpn = transport::openvpn;

namespace {

// Groups the errors an ordinary shutdown produces, so that the pumps can tell them from real
// failures when they choose what to log.
bool IsClosed(const Error& e) {
  return e.Is(errors::NetClosed()) || e.Is(errors::ClosedPipe()) || e.Is(errors::EOF_());
}

std::string Texts(const auto& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.String());
  return fmt::format("[{}]", fmt::join(out, " "));
}

}  // namespace

// dialerProxy_ is read from option_ and not from the moved-from parameter, which relies on option_
// being declared before dialerProxy_ in the class.
OpenVPN::OpenVPN(BaseOption base, OpenVPNOption option, ovpn::ClientConfig config)
    : Layer3Adapter(std::move(base)),
      option_(std::move(option)),
      config_(std::move(config)),
      dialerProxy_(option_.DialerProxy),
      runSlot_(DefaultRuntime().executor(), 1) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  runCtx_ = ctx;
  runCancel_ = std::move(cancel);
  // The slot starts with its one token inside: taking it grants the right to start, and without
  // this first token every start would wait.
  runSlot_.try_send({}, 0);
  SetDialer(option_.NewDialer(DialOptions()));
}

// The pumps hold the adapter only weakly, so it can be destroyed while they run; closing here is
// what then ends them.
OpenVPN::~OpenVPN() { (void)Close(); }

constant::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = dialerProxy_;
  return info;
}

// Counts the starts that got through both handshake and device creation; failed attempts leave it
// unchanged.
int OpenVPN::SessionsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

// Returns a copy made under the lock, because a stopping pump may reset the reply at any time;
// empty while no session runs.
std::optional<ovpn::PushReply> OpenVPN::Pushed() const {
  std::lock_guard lock(mu_);
  return pushed_;
}

std::shared_ptr<ovpn::Session> OpenVPN::SessionForTest() const {
  std::lock_guard lock(mu_);
  return session_;
}

// This check lets dials on a running tunnel skip the slot. The lock is released before the
// co_await, so run has to check again once it holds the slot.
Task<Result<void>> OpenVPN::Start(Context ctx) {
  {
    std::lock_guard lock(mu_);
    if (running_) co_return Result<void>{};
  }
  co_return co_await run(std::move(ctx));
}

Task<Result<std::unique_ptr<ovpn::PacketLink>>> OpenVPN::openLink(Context ctx) {
  if (config_.Proto == "tcp") {
    auto conn = co_await GetDialer()->DialContext(ctx, "tcp", addr_);
    if (!conn) co_return Fail(conn.error());
    co_return ovpn::NewStreamLink(std::move(*conn));
  }
  if (config_.Proto == "udp") {
    // The datagram link needs a concrete peer address, so the name is resolved before the socket
    // is opened.
    auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
    if (!server) co_return Fail(server.error());
    auto pc = co_await GetDialer()->ListenPacket(ctx, "udp", "", server->ToAddrPort());
    if (!pc) co_return Fail(pc.error());
    co_return ovpn::NewDatagramLink(std::move(*pc), *server);
  }
  co_return Failf("unsupported openvpn proto {}", ovpn::QuoteText(config_.Proto));
}

namespace {

// taken tells whether the token was taken, also when the context's end drops the result.
Task<Result<void>> TakeSlot(Channel<int>* slot, std::shared_ptr<bool> taken) {
  co_await QuietCancellation();
  auto [ec, token] = co_await slot->async_receive(use_result);
  (void)token;
  if (ec) co_return Fail(errors::Canceled());
  *taken = true;
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> OpenVPN::run(Context ctx) {
  // A dial waiting for another's start gives up with its own context.
  auto taken = std::make_shared<bool>(false);
  auto slot = co_await WithContext(ctx, TakeSlot(&runSlot_, taken));
  if (!slot) {
    // The context may end just after the token was received, and the wait then reports failure
    // although the channel is empty. Without putting the token back, later starts would find none.
    if (*taken) runSlot_.try_send({}, 0);
    co_return Fail(slot.error());
  }
  // Returns the token on each way out from here on, early failures included; it must not be
  // declared before the token is held.
  struct Release {
    Channel<int>* c;
    ~Release() { c->try_send({}, 0); }
  } release{&runSlot_};
  {
    std::lock_guard lock(mu_);
    // Of two dials that arrive together, the first builds the session; the second gets the slot
    // afterwards, sees running_ and succeeds without starting another.
    if (running_) co_return Result<void>{};
  }
  if (auto e = runCtx_.Err()) co_return Fail(e);

  auto link = co_await openLink(ctx);
  if (!link) co_return Fail(link.error());
  auto session = ovpn::Session::New(&config_, std::move(*link));
  if (!session) co_return Fail(session.error());
  auto reply = co_await (*session)->Handshake(ctx);
  if (!reply) {
    (*session)->Close();
    co_return Fail(reply.error());
  }
  log::Debugln("[OpenVPN]({}) handshake complete: prefixes={} peer-id={} dns={} redirect={} block-ipv6={}", name_,
               Texts(reply->prefixes), reply->peerID, Texts(reply->dns), reply->redirect, reply->blockIPv6);

  // Zero means the option was left out. NewOpenVPN has already limited the value to 0..65535, so
  // the cast loses nothing.
  const uint32_t mtu = option_.MTU == 0 ? 1500 : uint32_t(option_.MTU);
  auto device = component::netstack::Device::New((*session)->Executor(), reply->prefixes, mtu);
  if (!device) {
    (*session)->Close();
    co_return Fail(Error::Wrap("create OpenVPN stack device: " + device.error().message(), device.error()));
  }
  if (auto st = (*device)->Start(); !st) {
    (*session)->Close();
    (*device)->Close();
    co_return Fail(Error::Wrap("create OpenVPN stack device: " + st.error().message(), st.error()));
  }
  // Closed while the session started: nothing of it stays.
  if (auto e = runCtx_.Err()) {
    (*session)->Close();
    (*device)->Close();
    co_return Fail(e);
  }
  // Installed before running_ becomes true, so a dial that finds the tunnel running also finds its
  // device.
  SetDevice(*device);
  bool buildResolver = false;
  {
    std::lock_guard lock(mu_);
    session_ = *session;
    pushed_ = *reply;
    running_ = true;
    ++started_;
    // Read and set under one lock but acted on after its release. The flag is set whatever
    // SetOwnDNS returns, so later sessions do not try again.
    buildResolver = !resolverBuilt_;
    resolverBuilt_ = true;
  }
  // The resolver through the tunnel is made once the tunnel's address families are known, and
  // survives restarts.
  if (buildResolver && option_.RemoteDnsResolve && !option_.Dns.empty()) {
    if (auto r = SetOwnDNS(true, option_.Dns, layer3::HasIPv6(reply->prefixes)); !r)
      log::Warnln("[OpenVPN]({}) dns through the tunnel: {}", name_, r.error().message());
  }
  startPacketLoops(*session, *device);
  co_return Result<void>{};
}

namespace {

// The two pumps' shared end: runs once, whichever pump stops first.
struct PumpState {
  std::weak_ptr<OpenVPN> adapter;
  // Both pump tasks share this state, which keeps the session and the device alive until the later
  // task has finished, even after the adapter let go of them.
  std::shared_ptr<ovpn::Session> session;
  layer3::DevicePtr device;
  Context ctx;  // the pumps' own: ended first by Stop, so what the stop causes is not logged
  Context::CancelFunc cancel;
  std::string name;
  std::once_flag once;
  std::function<void()> clear;
  void Stop() {
    // Closing both ends makes the other pump's pending call fail; it leaves its loop and calls
    // Stop as well, which then does nothing.
    std::call_once(once, [this] {
      cancel();
      session->Close();
      device->Close();
      if (clear) clear();
    });
  }
};

Task<void> StackToTunnel(std::shared_ptr<PumpState> st) {
  for (;;) {
    auto p = co_await st->device->ReadPacket();
    if (!p) {
      if (!st->ctx.IsDone() && !IsClosed(p.error()))
        log::Errorln("[OpenVPN]({}) error reading from stack device: {}", st->name, p.error().message());
      break;
    }
    auto w = co_await st->session->WriteIPPacket(*p);
    if (!w) {
      if (!w.error().Is(errors::Canceled()) && !IsClosed(w.error()))
        log::Warnln("[OpenVPN]({}) error writing packet to OpenVPN link: {}", st->name, w.error().message());
      break;
    }
  }
  st->Stop();
}

Task<void> TunnelToStack(std::shared_ptr<PumpState> st) {
  for (;;) {
    auto p = co_await st->session->ReadIPPacket();
    if (!p) {
      const Error& e = p.error();
      // A closed link is reported only while the pumps are not already stopping: an EOF from the
      // peer warns, whereas the same error after Stop matches neither branch and stays silent.
      if (!st->ctx.IsDone() && IsClosed(e)) {
        log::Warnln("[OpenVPN]({}) OpenVPN link closed while reading packet: {}", st->name, e.message());
      } else if (!e.Is(errors::Canceled()) && !IsClosed(e)) {
        log::Warnln("[OpenVPN]({}) error reading packet from OpenVPN link: {}", st->name, e.message());
      }
      break;
    }
    st->device->WritePacket(*p);
  }
  st->Stop();
}

}  // namespace

void OpenVPN::startPacketLoops(std::shared_ptr<ovpn::Session> session, layer3::DevicePtr device) {
  auto st = std::make_shared<PumpState>();
  st->session = session;
  st->device = device;
  // Derived from runCtx_, so closing the adapter also marks the pumps as stopping.
  auto [ctx, cancel] = Context::WithCancel(runCtx_);
  st->ctx = ctx;
  st->cancel = std::move(cancel);
  st->name = name_;
  // A strong pointer would keep the adapter alive as long as its pumps run. shared_from_this needs
  // an owning shared_ptr, which NewOpenVPN provides.
  std::weak_ptr<OpenVPN> self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  // The next dial starts a new session; a newer session is left alone.
  st->clear = [self, raw = session.get()] {
    auto a = self.lock();
    if (!a) return;
    std::lock_guard lock(a->mu_);
    // The pointer is only compared, never followed. The pump state still owns the old session, so
    // a new one cannot have the same address.
    if (a->session_.get() != raw) return;
    a->session_.reset();
    a->pushed_.reset();
    a->running_ = false;
  };
  const auto ex = session->Executor();
  asio::co_spawn(ex, StackToTunnel(st), logOnError);
  asio::co_spawn(ex, TunnelToStack(st), logOnError);
}

Result<void> OpenVPN::Close() {
  runCancel_();
  std::shared_ptr<ovpn::Session> session;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock and closed after it, because the pumps' clear function takes mu_
    // too.
    session = std::move(session_);
    session_.reset();
    pushed_.reset();
    running_ = false;
  }
  if (session) session->Close();
  // Closes the device and drops the resolver through the tunnel.
  return Layer3Adapter::Close();
}

Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option) {
  ovpn::ClientConfig cfg;
  cfg.RemoteHost = option.Server;
  // Checked before the narrowing cast, which would turn 70000 into 4464. Port 0 passes here and is
  // refused by Prepare.
  if (option.Port < 0 || option.Port > 65535) return Failf("invalid openvpn port {}", option.Port);
  cfg.RemotePort = uint16_t(option.Port);
  cfg.Proto = option.Proto;
  cfg.Dev = option.Dev;
  cfg.Cipher = option.Cipher;
  cfg.Auth = option.Auth;
  cfg.CA = option.CA;
  cfg.Cert = option.Cert;
  cfg.Key = option.Key;
  cfg.TLSCrypt = option.TLSCrypt;
  cfg.Username = option.Username;
  cfg.Password = option.Password;
  // Prepare also normalises cfg in place, so it has to come before the address is read and cfg is
  // moved into the adapter.
  if (auto e = ovpn::Prepare(&cfg)) return Fail(e);
  if (option.MTU < 0 || option.MTU > 65535) return Failf("invalid openvpn mtu {}", option.MTU);
  auto base = NewBaseOption(option, option.Name, cfg.RemoteAddress(), constant::AdapterType::OpenVPN, true);
  auto a = std::make_shared<OpenVPN>(std::move(base), option, std::move(cfg));
  // A "dns" list that does not read fails here; the resolver itself waits for the first start,
  // when the tunnel's address families are known.
  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    // A trial build whose result is dropped again below; only its error matters, so the IPv6
    // argument is a placeholder.
    if (auto r = a->SetOwnDNS(true, option.Dns, false); !r) {
      (void)a->Close();
      return Fail(r.error());
    }
    (void)a->SetOwnDNS(false, {}, false);
  }
  return a;
}

void RegisterOpenVPN() {
  RegisterProxyKind("openvpn", MakeProxyKind<OpenVPNOption>([](const OpenVPNOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewOpenVPN(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
