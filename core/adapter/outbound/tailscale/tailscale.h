#pragma once
// The "tailscale" outbound: the engine as a node of a tailnet. Connections and UDP sockets go
// through the node to tailnet devices, to subnets peers advertise, or out through an exit
// node. The node is made at construction and started by the first dial, packet listen or
// tailnet DNS question; dials then wait for the node's first real backend state. Names are
// resolved by the tailnet's own DNS, and a TCP destination the node would not carry is refused
// before any dial.
//
// The DNS layer stands above the adapters: the engine installs, at start, the binder that
// turns the adapter's DNS transport into a resolver and makes it known to the nameserver kind
// "tailscale://<name>".

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/base.h"
#include "adapter/outbound/tailscale/node.h"
#include "adapter/outbound/tailscale/options.h"
#include "component/resolver/resolver.h"

namespace lunvo::adapter::outbound::tailscale {

// The switch of the node library that turns off its log upload to its maker's service; the
// package sets it to "true" in the process environment at process start, before any node.
inline constexpr const char* kNoLogUploadVariable = "TS_NO_LOGS_NO_SUPPORT";

// The adapter as a DNS upstream.
using DnsExchange = std::function<Task<Result<component::resolver::MsgPtr>>(Context ctx, component::resolver::MsgPtr query)>;
struct DnsTransport {
  std::string Name;     // the adapter's name
  std::string Address;  // "tailscale://<name>"
  DnsExchange Exchange;
};
// What the DNS layer makes of a transport: a resolver whose only upstream it is (IPv6 answers
// on, the default answer cache), and the undo of its registration under the adapter's name.
struct DnsBinding {
  component::resolver::ResolverPtr Resolver;
  std::function<void()> Unregister;
};
using DnsBinder = std::function<DnsBinding(const DnsTransport& transport)>;
// Without a binder the adapter has no resolver: host names then fail to resolve rather than
// leave the tailnet's DNS.
void SetDnsBinder(DnsBinder binder);

// "tailscale outbound closed"
const Error& ErrClosed();

class Tailscale final : public Base {
public:
  Tailscale(BaseOption base, TailscaleOption option, std::string stateDir);
  ~Tailscale() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // A destination host is resolved through the tailnet and replaces the destination IP.
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Ends the watch and every wait, unregisters the DNS transport, and closes the node when it
  // was started; a start that never ran is made final with ErrClosed.
  Result<void> Close() override;

  // The DNS transport's answer to one query, through the node's DNS.
  Task<Result<component::resolver::MsgPtr>> ExchangeDNS(Context ctx, component::resolver::MsgPtr query);
  // The once-only start, then the wait for the node's first backend state.
  Task<Result<void>> EnsureStarted(Context ctx);
  // Refuses a destination ("ip:port") the node does not route.
  Task<Result<void>> CheckRoute(Context ctx, std::string network, std::string address);

  const TailscaleOption& Option() const { return option_; }
  const std::string& StateDir() const { return stateDir_; }
  const component::resolver::ResolverPtr& DnsResolver() const { return dnsResolver_; }

private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& o, const NodeMaker& make);
  enum class StartPhase { NotStarted, Running, Done };

  std::shared_ptr<Tailscale> self() { return std::static_pointer_cast<Tailscale>(shared_from_this()); }
  Task<Result<void>> start(Context ctx);
  static Task<void> runStart(std::shared_ptr<Tailscale> self);
  void finishStart(Error err);
  static Task<void> watchBackendState(std::shared_ptr<Tailscale> self);
  void setBackendInitialized(Error err);
  Task<Result<void>> waitBackendInitialized(Context ctx);
  Task<Result<void>> applyPrefs(Context ctx);
  Task<Result<void>> applyExitNodePrefs(Context ctx);
  static Task<Result<NetConnPtr>> dialThrough(std::shared_ptr<Tailscale> self, Context ctx, std::string network,
                                              std::string address);
  Result<void> needResolver() const;

  NodePtr node_;
  component::resolver::ResolverPtr dnsResolver_;
  const TailscaleOption option_;
  const std::string stateDir_;
  Context ctx_;
  Context::CancelFunc cancel_;  // called under mu_

  std::mutex mu_;
  StartPhase phase_ = StartPhase::NotStarted;  // guarded by mu_
  Error startErr_;                             // guarded by mu_; read once phase_ is Done
  bool serverStarted_ = false;                 // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  bool backendFired_ = false;                  // guarded by mu_
  Error backendErr_;                           // guarded by mu_
  std::function<void()> unregisterDNS_;        // guarded by mu_
  // Closed once, when the start is done and when the backend wait has its result: a closed
  // channel wakes every waiter at once.
  std::unique_ptr<Signal> startDone_;
  std::unique_ptr<Signal> backendInit_;
};

// Builds the adapter with the node that make gives (the product's: NewUnavailableNode); the
// node is made, not started.
Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& o, const NodeMaker& make = NewUnavailableNode);

// Registers the "tailscale" proxy kind with the outbound factory.
void RegisterTailscale();

}  // namespace lunvo::adapter::outbound::tailscale
