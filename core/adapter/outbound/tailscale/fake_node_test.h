#pragma once
// The tests' tailnet node: it records every call, serves a small tailnet (peers with addresses,
// an advertised subnet, an exit node), runs a back-end that reaches its first real state after
// a delay (or never), and carries what it routes to loopback servers at the same port.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/outbound/tailscale/node.h"
#include "common/dnsmsg/msg.h"
#include "component/dialer/dialer.h"

// g++ 12 sees Asio's coroutine frame allocation and its matching delete as a mismatched pair;
// the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::adapter::outbound::tailscale::fake {

using namespace std::chrono_literals;

inline IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

// ---- the fake tailnet -------------------------------------------------------------------------
// This node is 100.64.0.1 / fd7a:115c:a1e0::1. Peers: "peer" 100.64.0.2 (also named
// peer.tail.example), "router" 100.64.0.4 advertising 10.9.0.0/24, and "exit" 100.64.0.3
// (id n3) offering itself as exit node. Every connection or datagram the node carries lands
// on 127.0.0.1 at the same port, where the tests' echo servers listen.
inline const IpAddr kSelf4 = ip("100.64.0.1"), kSelf6 = ip("fd7a:115c:a1e0::1");
inline const IpAddr kPeer = ip("100.64.0.2"), kExit = ip("100.64.0.3"), kRouter = ip("100.64.0.4");
inline constexpr std::string_view kPeerName = "peer.tail.example.";

inline Status tailnetStatus() {
  Status st;
  st.SelfIPs = {kSelf4, kSelf6};
  st.Peers.push_back({"n2", "peer", std::string(kPeerName), {kPeer, ip("fd7a:115c:a1e0::2")}, {}, false});
  st.Peers.push_back({"n3", "exit", "exit.tail.example.", {kExit}, {}, true});
  st.Peers.push_back({"n4", "router", "router.tail.example.", {kRouter}, {*Prefix::Parse("10.9.0.0/24")}, false});
  return st;
}

// Datagrams to a tailnet address go to the loopback port; answers come back as from the peer.
class TailnetPacketConn final : public NetPacketConn {
public:
  explicit TailnetPacketConn(NetPacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (!r) co_return r;
    co_return std::pair{r->first, Addr::Udp(AddrPort(kPeer, r->second.ToAddrPort().Port()))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const Addr& to) override {
    co_return co_await inner_->WriteTo(buf, Addr::Udp(AddrPort(ip("127.0.0.1"), to.ToAddrPort().Port())));
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

private:
  NetPacketConnPtr inner_;
};

using NotificationChannel = Channel<Notification>;

class FakeWatch final : public NotificationWatch {
public:
  FakeWatch(std::shared_ptr<NotificationChannel> ch, std::function<void()> onClose)
      : ch_(std::move(ch)), onClose_(std::move(onClose)) {}
  Task<Result<Notification>> Next() override {
    co_await QuietCancellation();
    auto [ec, n] = co_await ch_->async_receive(use_result);
    if (ec) co_return Fail(errors::Canceled());
    co_return n;
  }
  void Close() override {
    ch_->close();
    onClose_();
  }

private:
  std::shared_ptr<NotificationChannel> ch_;
  std::function<void()> onClose_;
};

inline Task<void> becomeRunning(std::shared_ptr<NotificationChannel> ch, Duration after,
                         std::shared_ptr<std::atomic<bool>> running) {
  const bool slept = co_await Sleep(after);
  if (!slept) co_return;
  ch->try_send(error_code{}, Notification{BackendState::Starting});
  // Dials may go on from here; a fixed exit node must still wait.
  const bool startedUp = co_await Sleep(after);
  if (!startedUp) co_return;
  running->store(true);
  ch->try_send(error_code{}, Notification{BackendState::Running});
}

class FakeNode final : public Node {
public:
  // The backend's first real state comes this long after the watch opens; none: never.
  std::optional<Duration> runAfter = 50ms;
  std::string startError, closeError;
  NodeSettings settings;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view call) {
    auto c = Calls();
    return static_cast<size_t>(std::count(c.begin(), c.end(), call));
  }
  std::vector<MaskedPrefs> Edits() {
    std::lock_guard lock(mu_);
    return edits_;
  }
  // Waits up to 5 s for the call to be made.
  bool WaitFor(std::string_view call) {
    for (int i = 0; i < 500; ++i) {
      if (Count(call) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits up to 5 s for the n-th preference edit.
  bool WaitForEdits(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (Edits().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Task<Result<void>> Start() override {
    record("start");
    if (!startError.empty()) co_return Fail(startError);
    co_return Result<void>{};
  }
  Result<void> Close() override {
    record("close");
    if (!closeError.empty()) return Fail(closeError);
    return {};
  }
  Task<Result<void>> EditPrefs(Context, MaskedPrefs p) override {
    std::lock_guard lock(mu_);
    calls_.push_back("edit");
    // A fixed exit node can only be chosen once the node runs.
    if (p.ExitNode && !running_->load()) calls_.push_back("exit node before running");
    edits_.push_back(p);
    if (p.RouteAll) routeAll_ = *p.RouteAll;
    if (p.AutoExitNode || p.ExitNode) exitNode_ = true;
    co_return Result<void>{};
  }
  Task<Result<NotificationWatchPtr>> WatchNotifications(Context, bool initialState) override {
    record(initialState ? "watch" : "watch-no-initial");
    auto ch = std::make_shared<NotificationChannel>(DefaultRuntime().executor(), 16);
    if (initialState) ch->try_send(error_code{}, Notification{BackendState::NoState});
    ch->try_send(error_code{}, Notification{});  // tells something other than the state
    if (runAfter) {
      asio::co_spawn(DefaultRuntime().IoExecutors()[1], becomeRunning(ch, *runAfter, running_), logOnError);
    }
    co_return NotificationWatchPtr(std::make_unique<FakeWatch>(ch, [this] { record("watch-closed"); }));
  }
  Task<Result<Status>> GetStatus(Context) override {
    record("status");
    co_return tailnetStatus();
  }
  Result<ExitNodeChoice> ResolveExitNode(const std::string& text, const Status& st) const override {
    for (const auto& p : st.Peers) {
      if (p.HostName == text || p.DNSName == text || p.ID == text) return ExitNodeChoice{p.ID, {}};
      for (const auto& a : p.TailscaleIPs) {
        if (a.String() == text) return ExitNodeChoice{"", a};
      }
    }
    return Failf("invalid value \"{}\" for exit node", text);
  }
  Task<Result<bool>> Routes(Context, std::string, AddrPort dst) override {
    record("routes " + dst.String());
    const IpAddr a = dst.Addr().Unmap();
    std::lock_guard lock(mu_);
    for (const auto& p : tailnetStatus().Peers) {
      if (std::find(p.TailscaleIPs.begin(), p.TailscaleIPs.end(), a) != p.TailscaleIPs.end()) co_return true;
      for (const auto& r : p.PrimaryRoutes) {
        if (routeAll_ && r.Contains(a)) co_return true;
      }
    }
    co_return exitNode_;
  }
  Task<Result<std::vector<uint8_t>>> QueryDNS(Context, std::string name, std::string type) override {
    record("dns " + name + " " + type);
    dns::Msg m;
    m.hdr.id = 7;  // the adapter answers with the query's id
    m.hdr.response = true;
    m.question.push_back({name, type == "A" ? dns::type::A : dns::type::AAAA, dns::ClassINET});
    if (name != kPeerName) {
      m.hdr.rcode = dns::rcode::NameError;
    } else if (type == "A") {
      m.answer.push_back(dns::NewA(name, 60, kPeer));
    } else if (type == "AAAA") {
      m.answer.push_back(dns::NewAAAA(name, 60, ip("fd7a:115c:a1e0::2")));
    }
    co_return dns::Pack(m);
  }
  std::pair<IpAddr, IpAddr> TailscaleIPs() const override { return {kSelf4, kSelf6}; }
  Task<Result<NetConnPtr>> Dial(Context ctx, std::string network, std::string address) override {
    record("dial " + network + " " + address);
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return Failf("fake node: bad address {}", address);
    co_return co_await component::dialer::DialContext(std::move(ctx), "tcp", "127.0.0.1:" + std::to_string(ap->Port()));
  }
  Task<Result<NetPacketConnPtr>> ListenPacket(std::string network, std::string address) override {
    record("listen " + network + " " + address);
    auto pc = co_await component::dialer::ListenPacket(Context::Background(), "udp", "127.0.0.1:0", AddrPort{});
    if (!pc) co_return Fail(pc.error());
    co_return NetPacketConnPtr(std::make_unique<TailnetPacketConn>(std::move(*pc)));
  }

private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::vector<MaskedPrefs> edits_;  // guarded by mu_
  bool routeAll_ = false;           // guarded by mu_
  bool exitNode_ = false;           // guarded by mu_
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace lunvo::adapter::outbound::tailscale::fake
