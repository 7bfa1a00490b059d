#pragma once
// The "mieru" outbound: the options become a profile of our mieru client, which starts on the
// first dial with the adapter's dialer, a packet dialer and the proxy-server resolver; each
// connection is one mieru session, and UDP sessions carry their datagrams over one session.

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outbound/frame.h"
#include "transport/mieru/client.h"

namespace lunvo::adapter::outbound {

struct MieruOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
};
LUNVO_DESCRIBE(MieruOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port,omitempty"),
               LUNVO_FIELD(PortRange, "port-range,omitempty"), LUNVO_FIELD(Transport, "transport"),
               LUNVO_FIELD(UDP, "udp,omitempty"), LUNVO_FIELD(UserName, "username"), LUNVO_FIELD(Password, "password"),
               LUNVO_FIELD(Multiplexing, "multiplexing,omitempty"),
               LUNVO_FIELD(HandshakeMode, "handshake-mode,omitempty"),
               LUNVO_FIELD(TrafficPattern, "traffic-pattern,omitempty"))

class Mieru final : public Base {
public:
  Mieru(BaseOption base, const MieruOption& option);
  ~Mieru() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Stops the client when it runs (its error), else nothing.
  Result<void> Close() override;

  // For the tests: the library client.
  transport::mieru::Client& LibraryClient() { return client_; }

private:
  Result<void> ensureClientIsRunning();

  MieruOption option_;
  std::mutex mu_;  // serialises the client's start and stop
  transport::mieru::Client client_;
};

// The option checks, in order, with their messages.
Result<void> ValidateMieruOption(const MieruOption& option);
// The library profile (checks first: "failed to validate mieru option: %w").
Result<transport::mieru::ClientProfile> BuildMieruClientConfig(const MieruOption& option);
// "%d-%d": begin and end port.
Result<std::pair<int64_t, int64_t>> BeginAndEndPortFromPortRange(std::string_view s);
// The destination the library dials for metadata.
transport::mieru::NetAddrSpec MetadataToMieruNetAddrSpec(const constant::Metadata& metadata);

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);
void RegisterMieru();

}  // namespace lunvo::adapter::outbound
