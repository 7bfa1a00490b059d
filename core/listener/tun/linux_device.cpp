// The Linux device layer: the adapter is a /dev/net/tun interface (IP packets without a
// packet-information header); addresses, MTU, routes and policy rules are set over rtnetlink.
//
// Routing with auto-route: the adapter's routes live in their own table (2022 unless set), and
// policy rules from the rule index send lookups there: first the exclusions (excluded
// interfaces, user ids and ports go to the main table), then the inclusions (the listed user
// ids or incoming interfaces, or everything). Excluded destinations are "throw" routes in the
// adapter's table, so their lookup goes on to the main table. The engine's own connections do
// not loop into the adapter because the dialer binds them to the physical interface
// (SO_BINDTODEVICE, through the dialer-side finder): a lookup for a socket bound to another
// interface skips the adapter's routes and falls through to the main table.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include "common/base/async.h"
#include "listener/tun/device.h"
#include "listener/tun/vnet.h"
#include "listener/tun/netlink.h"
#include "listener/tun/system_stack.h"
#include "listener/tun/user_stack.h"
#include "log/log.h"

namespace lunvo::listener::tun {
namespace {

constexpr uint32_t kMainTable = RT_TABLE_MAIN;

class LinuxDevice final : public Device {
public:
  LinuxDevice(int fd, std::string name, bool vnet) : fd_(fd), name_(std::move(name)), vnet_(vnet) {}
  bool VnetHdr() const override { return vnet_; }
  ~LinuxDevice() override { (void)Close(); }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_; }

  Result<void> Close() override {
    std::lock_guard lock(mu_);
    Result<void> result;
    // Rules first, so nothing is sent towards routes that are going away.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (auto r = netlink::DeleteRule(*it); !r) result = Fail(r.error());
    }
    rules_.clear();
    for (const auto& route : throws_) {
      if (auto r = netlink::DeleteRoute(route); !r) result = Fail(r.error());
    }
    throws_.clear();
    // The interface is not persistent: it goes away, with its addresses and routes, with the
    // last descriptor.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    for (int q : extra_) ::close(q);
    extra_.clear();
    return result;
  }

  std::vector<int> QueueFds() const override {
    std::vector<int> all = {fd_};
    all.insert(all.end(), extra_.begin(), extra_.end());
    return all;
  }
  void AddQueue(int fd) { extra_.push_back(fd); }

  Result<void> AddRule(const netlink::RuleSpec& r) {
    if (auto added = netlink::AddRule(r); !added) return added;
    std::lock_guard lock(mu_);
    rules_.push_back(r);
    return {};
  }
  Result<void> AddThrow(const netlink::RouteSpec& r) {
    if (auto added = netlink::AddRoute(r); !added) return added;
    std::lock_guard lock(mu_);
    throws_.push_back(r);
    return {};
  }

private:
  std::mutex mu_;
  int fd_;
  std::vector<int> extra_;  // the other queues of a multi-queue adapter
  std::string name_;
  bool vnet_;
  std::vector<netlink::RuleSpec> rules_;
  std::vector<netlink::RouteSpec> throws_;
};

Result<void> autoRoute(LinuxDevice& dev, int index, const DeviceOptions& o) {
  const auto table = static_cast<uint32_t>(o.TableIndex);
  struct Family {
    int af;
    bool on;
    const std::vector<Prefix>& routes;
    const std::vector<Prefix>& excludes;
    Prefix all;
  };
  const Family families[] = {
      {AF_INET, !o.Inet4Address.empty(), o.Route4, o.Exclude4, *Prefix::Parse("0.0.0.0/0")},
      {AF_INET6, !o.Inet6Address.empty(), o.Route6, o.Exclude6, *Prefix::Parse("::/0")},
  };
  // The policy rules of one family: first the exclusions (straight to the main table), then the
  // inclusions (the listed user ids, else the listed incoming interfaces, else everything) to
  // the adapter's table. A family under strict routing gets the same rules, so traffic the
  // settings keep out of the adapter is not made unreachable either.
  auto addRules = [&](int af) -> Result<void> {
    auto pref = static_cast<uint32_t>(o.RuleIndex);
    auto add = [&](netlink::RuleSpec r) { return dev.AddRule(r); };
    for (const auto& name : o.ExcludeInterface) {
      if (auto r = add({af, pref, kMainTable, name, {}, {}, {}}); !r) return r;
    }
    for (const auto& u : o.ExcludeUID) {
      if (auto r = add({af, pref, kMainTable, {}, u, {}, {}}); !r) return r;
    }
    for (const auto& p : o.ExcludeSrcPort) {
      if (auto r = add({af, pref, kMainTable, {}, {}, p, {}}); !r) return r;
    }
    for (const auto& p : o.ExcludeDstPort) {
      if (auto r = add({af, pref, kMainTable, {}, {}, {}, p}); !r) return r;
    }
    ++pref;
    if (!o.IncludeUID.empty()) {
      for (const auto& u : o.IncludeUID) {
        if (auto r = add({af, pref, table, {}, u, {}, {}}); !r) return r;
      }
    } else if (!o.IncludeInterface.empty()) {
      for (const auto& name : o.IncludeInterface) {
        if (auto r = add({af, pref, table, name, {}, {}, {}}); !r) return r;
      }
    } else {
      if (auto r = add({af, pref, table, {}, {}, {}, {}}); !r) return r;
    }
    return {};
  };
  for (const auto& f : families) {
    if (!f.on) {
      // Strict routing: a family the adapter has no address for does not leave by another
      // interface either; it is unreachable (the engine's own sockets are bound to the
      // physical interface and pass the exclusion rules first).
      if (!o.StrictRoute) continue;
      if (auto r = dev.AddThrow({f.all, table, 0, netlink::RouteKind::Unreachable}); !r) return r;
      if (auto r = addRules(f.af); !r) return r;
      continue;
    }
    std::vector<Prefix> routes = f.routes;
    if (routes.empty()) routes.push_back(f.all);
    // Loopback addresses always reach the adapter, whatever the route list says: the stack
    // sends their connections back to the client's own address.
    for (const auto& ip : f.af == AF_INET ? o.Loopback4 : o.Loopback6) {
      const Prefix host(ip.Unmap(), ip.Unmap().BitLen());
      bool covered = false;
      for (const auto& p : routes) covered = covered || (p.Contains(host.Addr()) && p.Bits() <= host.Bits());
      if (!covered) routes.push_back(host);
    }
    for (const auto& p : routes) {
      if (auto r = netlink::AddRoute({p.Masked(), table, index, netlink::RouteKind::Unicast}); !r) return r;
    }
    for (const auto& p : f.excludes) {
      if (auto r = dev.AddThrow({p.Masked(), table, 0, netlink::RouteKind::Throw}); !r) return r;
    }
    if (auto r = addRules(f.af); !r) return r;
  }
  return {};
}

Result<DevicePtr> createDevice(const DeviceOptions& o) {
  // A descriptor handed over from outside cannot be named or configured here.
  if (o.FileDescriptor != 0) return Fail(SysError("open tun", EINVAL));
  // The kernel reads at most IFNAMSIZ - 1 bytes of the name; a longer one would be cut to another
  // interface's name, so it is refused the way the kernel refuses a bad name.
  if (o.Name.empty() || o.Name.size() >= IFNAMSIZ) return Fail(SysError("create tun", EINVAL));
  const bool multi = o.Queues > 1;
  auto openQueue = [&]() -> Result<int> {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(SysError("open /dev/net/tun", errno));
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (o.GSO ? IFF_VNET_HDR : 0) | (multi ? IFF_MULTI_QUEUE : 0));
    std::memcpy(ifr.ifr_name, o.Name.data(), o.Name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("create tun", err));
    }
    return fd;
  };
  auto first = openQueue();
  if (!first) return Fail(first.error());
  const int fd = *first;
  if (o.GSO) {
    // Segmentation and checksum offload: the kernel takes TCP segments of up to 64 KiB with
    // partial checksums, each behind a virtio-net header, and hands such segments over too.
    int size = static_cast<int>(sizeof(VnetHdr));
    const unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 || ::ioctl(fd, TUNSETOFFLOAD, offload) < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("tun offload", err));
    }
  }
  auto dev = std::make_unique<LinuxDevice>(fd, o.Name, o.GSO);
  for (int q = 1; q < o.Queues; ++q) {
    auto more = openQueue();
    if (!more) return Fail(more.error());
    dev->AddQueue(*more);
  }
  const int index = static_cast<int>(if_nametoindex(o.Name.c_str()));
  if (index == 0) return Fail(SysError("find tun", errno));
  for (const auto* list : {&o.Inet4Address, &o.Inet6Address}) {
    for (const auto& p : *list) {
      if (auto r = netlink::AddAddress(index, p); !r) return Fail(r.error());
    }
  }
  if (auto r = netlink::SetLink(index, o.MTU, true); !r) return Fail(r.error());
  if (o.AutoRoute) {
    if (auto r = autoRoute(*dev, index, o); !r) return Fail(r.error());
  }
  return DevicePtr(std::move(dev));
}

// Watches links, addresses and routes through rtnetlink's multicast groups.
class LinuxNetworkMonitor final : public NetworkUpdateMonitor, public std::enable_shared_from_this<LinuxNetworkMonitor> {
public:
  ~LinuxNetworkMonitor() override { (void)Close(); }
  Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (stream_) return {};
    mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s == nullptr) return Fail(SysError("netlink socket", errno));
    const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                            RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(s, groups, MNL_SOCKET_AUTOPID) < 0) {
      int err = errno;
      mnl_socket_close(s);
      return Fail(SysError("netlink bind", err));
    }
    // The stream owns the descriptor from here on; the libmnl wrapper is freed without closing it.
    int fd = ::dup(mnl_socket_get_fd(s));
    mnl_socket_close(s);
    if (fd < 0) return Fail(SysError("netlink dup", errno));
    // The descriptor belongs to the control thread (one thread runs it): the read and the close
    // never run at once.
    stream_ = std::make_shared<asio::posix::stream_descriptor>(DefaultRuntime().executor(), fd);
    asio::co_spawn(DefaultRuntime().executor(), readLoop(shared_from_this(), stream_), logOnError);
    return {};
  }
  Result<void> Close() override {
    std::shared_ptr<asio::posix::stream_descriptor> stream;
    {
      std::lock_guard lock(mu_);
      stream = std::move(stream_);
    }
    if (!stream) return {};
    // Closed on the control thread, in place when the caller is that thread. A caller off the
    // runtime's threads waits, at most 2 s, so the socket is gone when Close returns; an io
    // thread never waits (it would hold up every connection on it).
    Runtime& rt = DefaultRuntime();
    if (rt.io().get_executor().running_in_this_thread()) {
      boost::system::error_code ec;
      stream->close(ec);
      return {};
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(rt.executor(), [stream, done] {
      boost::system::error_code ec;
      stream->close(ec);
      done->set_value();
    });
    if (!rt.CurrentIo()) finished.wait_for(std::chrono::seconds(2));
    return {};
  }
  void OnUpdate(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callback));
  }

private:
  static Task<void> readLoop(std::weak_ptr<LinuxNetworkMonitor> weak,
                             std::shared_ptr<asio::posix::stream_descriptor> stream) {
    co_await QuietCancellation();
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), use_result);
      if (ec) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      std::vector<std::function<void()>> callbacks;
      {
        std::lock_guard lock(self->mu_);
        callbacks = self->callbacks_;
      }
      self.reset();
      // The callbacks query the kernel again (blocking netlink requests): off the io threads.
      // (Named before the co_await: g++ 12 may destroy a capturing temporary there twice.)
      auto run = [callbacks = std::move(callbacks)]() -> Result<void> {
        for (const auto& cb : callbacks) cb();
        return {};
      };
      auto done = co_await RunBlocking(std::move(run));
      if (!done) co_return;
    }
  }

  std::mutex mu_;
  std::shared_ptr<asio::posix::stream_descriptor> stream_;
  std::vector<std::function<void()>> callbacks_;
};

// The default interface is the one the main table's default route leaves by (IPv4 first); the
// adapter's own table is never consulted.
class LinuxDefaultInterfaceMonitor final : public DefaultInterfaceMonitor,
                                           public std::enable_shared_from_this<LinuxDefaultInterfaceMonitor> {
public:
  LinuxDefaultInterfaceMonitor(NetworkUpdateMonitorPtr network, std::function<void(std::string)> onChange)
      : network_(std::move(network)), onChange_(std::move(onChange)) {}
  Result<void> Start() override {
    refresh(false);
    std::weak_ptr<LinuxDefaultInterfaceMonitor> weak = shared_from_this();
    network_->OnUpdate([weak] {
      if (auto self = weak.lock(); self && !self->closed_.load()) self->refresh(true);
    });
    return {};
  }
  Result<void> Close() override {
    closed_ = true;
    return {};
  }
  std::optional<std::string> DefaultInterfaceName() const override {
    std::lock_guard lock(mu_);
    if (current_.empty()) return std::nullopt;
    return current_;
  }

private:
  void refresh(bool notify) {
    std::string name;
    for (int af : {AF_INET, AF_INET6}) {
      auto index = netlink::MainDefaultRouteIndex(af);
      if (!index || !*index) continue;
      char buf[IF_NAMESIZE] = {};
      if (if_indextoname(static_cast<unsigned>(**index), buf) != nullptr) {
        name = buf;
        break;
      }
    }
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      changed = name != current_;
      current_ = name;
    }
    if (changed && notify && onChange_) onChange_(name);
  }

  NetworkUpdateMonitorPtr network_;
  std::function<void(std::string)> onChange_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::string current_;
};

class LinuxLayer final : public DeviceLayer {
public:
  Result<NetworkUpdateMonitorPtr> NewNetworkUpdateMonitor() override {
    return NetworkUpdateMonitorPtr(std::make_shared<LinuxNetworkMonitor>());
  }
  Result<DefaultInterfaceMonitorPtr> NewDefaultInterfaceMonitor(NetworkUpdateMonitorPtr network, bool,
                                                                std::function<void(std::string)> onChange) override {
    return DefaultInterfaceMonitorPtr(
        std::make_shared<LinuxDefaultInterfaceMonitor>(std::move(network), std::move(onChange)));
  }
  Result<DevicePtr> CreateDevice(const DeviceOptions& options) override { return createDevice(options); }
  Result<StackPtr> NewStack(StackOptions options) override {
    if (options.Kind == constant::TUNStack::GVisor) return NewUserStack(std::move(options));
    // Mixed differs only in its UDP path, which this build serves the same way as system.
    return NewSystemStack(std::move(options));
  }
};

}  // namespace

DeviceLayerPtr LinuxDeviceLayer() {
  static const DeviceLayerPtr layer = std::make_shared<LinuxLayer>();
  return layer;
}

}  // namespace lunvo::listener::tun
