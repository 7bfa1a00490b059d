#include "adapter/outbound/wireguard/adapter.h"

#include "adapter/outbound/frame.h"
#include "adapter/parser.h"
#include "component/proxydialer/proxydialer.h"
#include "log/log.h"

namespace lunvo::adapter::outbound {
namespace {

namespace wg = transport::wireguard;

// The engine's tunnel side is the stack device itself: what the stack sends is what the engine
// encrypts, and what the engine decrypts goes straight into the stack.
class StackTun final : public wg::PacketDevice {
public:
  explicit StackTun(layer3::DevicePtr dev) : dev_(std::move(dev)) {}
  Task<Result<std::vector<uint8_t>>> ReadOutgoing() override { return dev_->ReadPacket(); }
  void DeliverIncoming(std::vector<uint8_t> packet) override { dev_->WritePacket(packet); }
  // The adapter closes the stack: the engine closing first must not cut connections the
  // adapter still reports.
  void Close() override {}

private:
  layer3::DevicePtr dev_;
};

}  // namespace

std::function<void(const Error&)> BindErrorHandler(std::string name) {
  return [name = std::move(name)](const Error& e) {
    if (e.Is(errors::NetClosed()) || e.Is(errors::Canceled()))
      log::Debugln("[WG]({}) connection closed: {}", name, e.message());
    else
      log::Errorln("[WG]({}) {}", name, e.message());
  };
}

WireGuard::WireGuard(BaseOption base, const WireGuardOption& option, std::unique_ptr<WireGuardConfig> config,
                     asio::any_io_executor io)
    : Layer3Adapter(std::move(base)),
      dialerProxy_(option.DialerProxy),
      io_(std::move(io)),
      config_(std::move(config)),
      engineSlot_(std::make_unique<Channel<int>>(DefaultRuntime().executor(), 1)) {
  engineSlot_->try_send({}, 0);
  // A dead network must not make the engine spin on its socket.
  bindDialer_ = std::make_shared<component::proxydialer::SlowDownDialer>(
      option.NewDialer(DialOptions()), std::make_shared<component::slowdown::SlowDown>(
                                             component::slowdown::Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1))));
  SetDialer(bindDialer_);
}

WireGuard::~WireGuard() { (void)Close(); }

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = dialerProxy_;
  return info;
}

Task<Result<void>> WireGuard::makeEngine(Context ctx) {
  if (engine_.load()) co_return Result<void>{};
  auto [ec, token] = co_await engineSlot_->async_receive(use_result);
  if (ec) co_return Fail(errors::Canceled());
  struct Release {
    Channel<int>* c;
    ~Release() { c->try_send({}, 0); }
  } release{engineSlot_.get()};
  if (engine_.load()) co_return Result<void>{};
  if (closed_.load()) co_return Fail(errors::NetClosed());
  // The remote address picks the outgoing interface; a server given by name has none yet.
  AddrPort remote;
  if (config_->Option().Peers.size() < 2) {
    const auto& o = config_->Option();
    const std::string& host = o.Peers.empty() ? o.Server : o.Peers[0].Server;
    const int64_t port = o.Peers.empty() ? o.Port : o.Peers[0].Port;
    if (auto ip = IpAddr::Parse(host)) remote = AddrPort(ip->Unmap(), uint16_t(port));
  }
  // Opened from the stack's io thread, the socket gets that thread's executor: the engine's
  // tasks and the stack then trade every packet without waking another thread.
  auto conn = co_await asio::co_spawn(
      io_, [](constant::DialerPtr d, Context ctx, AddrPort remote) -> Task<Result<NetPacketConnPtr>> {
        co_return co_await d->ListenPacket(ctx, "udp", "", remote);
      }(bindDialer_, ctx, remote), asio::use_awaitable);
  if (!conn) co_return Fail(conn.error());
  wg::BindOptions b;
  b.conn = std::move(*conn);
  b.default_reserved = config_->DefaultReserved();
  b.amnezia = config_->Amnezia();
  b.reserved_handling = !config_->Amnezia();
  b.on_error = BindErrorHandler(Name());
  auto engine = wg::Device::Create(std::make_shared<StackTun>(Device()), std::move(b), timers_);
  auto dev = Device();
  config_->Attach(EngineOf(engine), [dev]() -> Result<> { return dev->Start(); });
  engine_.store(std::move(engine));
  if (closed_.load()) engine_.load()->Close();  // closed while the socket opened
  co_return Result<void>{};
}

Task<Result<void>> WireGuard::Start(Context ctx) {
  if (closed_.load()) co_return Fail(errors::NetClosed());
  if (auto r = co_await makeEngine(ctx); !r) co_return r;
  co_return co_await config_->Init(ctx);
}

Result<void> WireGuard::Close() {
  if (closed_.exchange(true)) return {};
  if (auto e = engine_.load()) e->Close();
  return Layer3Adapter::Close();
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option) {

  auto bo = NewBaseOption(option, option.Name, JoinHostPort(option.Server, option.Port), constant::AdapterType::WireGuard,
                          option.UDP);
  bo.TFO = false;
  bo.MPTCP = false;
  auto cfg = NewWireGuardConfig(option);
  if (!cfg) return Fail(cfg.error());
  auto io = DefaultRuntime().ConnIo();
  auto dev = component::netstack::Device::New(io, (*cfg)->LocalPrefixes(), uint32_t((*cfg)->Mtu()));
  if (!dev) return Fail(dev.error().wrap("create WireGuard device"));
  const bool ipv6 = layer3::HasIPv6((*cfg)->LocalPrefixes());
  auto w = std::make_shared<WireGuard>(std::move(bo), option, std::move(*cfg), io);
  w->SetDevice(std::move(*dev));
  if (auto r = w->SetOwnDNS(option.RemoteDnsResolve, option.Dns, ipv6); !r) {
    (void)w->Close();
    return Fail(r.error());
  }
  return w;
}

void RegisterWireGuard() {
  RegisterProxyKind("wireguard", MakeProxyKind<WireGuardOption>([](const WireGuardOption& o) -> Result<ProxyAdapterPtr> {
                      auto a = NewWireGuard(o);
                      if (!a) return Fail(a.error());
                      return ProxyAdapterPtr(std::move(*a));
                    }));
}

}  // namespace lunvo::adapter::outbound
