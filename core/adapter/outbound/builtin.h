#pragma once
// The adapters without a proxy protocol: direct (DIRECT, COMPATIBLE, type "direct"), reject
// (REJECT, REJECT-DROP, PASS, type "reject") and dns (type "dns": answered by the engine's own
// DNS service).

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "adapter/outbound/base.h"
#include "component/loopback/detector.h"

namespace lunvo::adapter::outbound {

struct DirectOption : BasicOption {
  std::string Name;
};
LUNVO_DESCRIBE(DirectOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"))

struct DnsOption : BasicOption {
  std::string Name;
};
LUNVO_DESCRIBE(DnsOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"))

struct RejectOption : BasicOption {
  std::string Name;
};
LUNVO_DESCRIBE(RejectOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"))

class Direct final : public Base {
public:
  Direct(BaseOption opt, component::loopback::Detector detector) : Base(std::move(opt)), loopBack_(std::move(detector)) {}

  // Refuses traffic that came back from one of the engine's own direct connections, then dials
  // the destination with the adapter's options and the direct resolver.
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  // Resolves a host through the direct resolver when there is no IP yet or when the direct
  // resolver is not the default one.
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

private:
  component::loopback::Detector loopBack_;
};

class Reject final : public Base {
public:
  Reject(BaseOption opt, bool drop) : Base(std::move(opt)), drop_(drop) {}
  // Always succeeds with a connection whose reads and writes end at once (REJECT-DROP: buffer
  // reads end after 60 s).
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // Always succeeds with a socket that swallows every datagram.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override;

private:
  bool drop_;
};

// How the DNS adapter reaches the engine's DNS service. The DNS package installs both at start;
// until then streams close at once and queries get no answer.
struct DnsRelay {
  // Answers length-prefixed DNS messages on conn until it ends.
  std::function<Task<void>(Context ctx, NetConnPtr conn)> RelayDnsConn;
  // Answers one query into out (at most out.size() bytes); gives the answer's length.
  std::function<Task<Result<size_t>>(Context ctx, std::span<const std::byte> query, std::span<std::byte> out)>
      RelayDnsPacket;
};
void SetDnsRelay(std::shared_ptr<const DnsRelay> relay);
std::shared_ptr<const DnsRelay> GetDnsRelay();

class Dns final : public Base {
public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, constant::MetadataPtr metadata) override;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);

// The detector the built-in direct adapters get: a fresh one, or none when
// DISABLE_LOOPBACK_DETECTOR was true at start.
component::loopback::Detector NewLoopbackDetector();

}  // namespace lunvo::adapter::outbound
