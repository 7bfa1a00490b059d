#pragma once
// The named entries that put the local listeners behind a name: http, socks, mixed, redir,
// tproxy and tunnel. Each starts its listeners address by address on Listen and closes them all
// on Close.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/http/http.h"
#include "listener/inbound/base.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tunnel/tunnel.h"

namespace lunvo::listener::inbound {

struct HTTPOption : BaseOption {
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
};
LUNVO_DESCRIBE(HTTPOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Users, "users,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"),
               LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(RealityConfig, "reality-config,omitempty"))

// socks and mixed share these keys (and so compare equal with the same values).
struct SocksOption : BaseOption {
  AuthUsers Users;
  bool UDP = false;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
};
LUNVO_DESCRIBE(SocksOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Users, "users,omitempty"),
               LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"),
               LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(RealityConfig, "reality-config,omitempty"))
using MixedOption = SocksOption;

struct RedirOption : BaseOption {};
LUNVO_DESCRIBE(RedirOption, "inbound", LUNVO_EMBED(BaseOption))

struct TProxyOption : BaseOption {
  bool UDP = false;
};
LUNVO_DESCRIBE(TProxyOption, "inbound", LUNVO_EMBED(BaseOption), LUNVO_FIELD(UDP, "udp,omitempty"))

struct TunnelOption : BaseOption {
  std::vector<std::string> Network;
  std::string Target;
};
LUNVO_DESCRIBE(TunnelOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Network, "network"),
               LUNVO_FIELD(Target, "target"))

Json ToJson(const HTTPOption& o);
Json ToJson(const SocksOption& o);
Json ToJson(const RedirOption& o);
Json ToJson(const TProxyOption& o);
Json ToJson(const TunnelOption& o);

enum class LocalKind { HTTP, Socks, Mixed, Redir, TProxy, Tunnel };

// One local entry; which listeners it starts depends on its kind.
class LocalEntry final : public constant::InboundListener, public Kinded {
public:
  std::string Kind() const override;
  std::string Address() const override;
  Result<void> Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  Result<void> Listen(constant::Tunnel& tunnel) override;
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

  static Result<std::shared_ptr<LocalEntry>> make(LocalKind kind, Base base, constant::InboundConfigPtr config);

private:
  LocalEntry(LocalKind kind, Base base, constant::InboundConfigPtr config)
      : kind_(kind), base_(std::move(base)), config_(std::move(config)) {}
  Result<void> listenOne(const std::string& addr, constant::Tunnel& tunnel);

  // A started listener: its bound address and how to close it.
  struct Started {
    std::function<std::string()> address;
    std::function<Result<void>()> close;
  };
  LocalKind kind_;
  inbound::Base base_;
  constant::InboundConfigPtr config_;
  std::vector<Started> tcp_;  // in start order
  std::vector<Started> udp_;
};

// The constructors: NewBase, then the entry (nothing is opened before Listen).
Result<std::shared_ptr<LocalEntry>> NewHTTP(std::shared_ptr<HTTPOption> option);
Result<std::shared_ptr<LocalEntry>> NewSocks(std::shared_ptr<SocksOption> option);
Result<std::shared_ptr<LocalEntry>> NewMixed(std::shared_ptr<MixedOption> option);
Result<std::shared_ptr<LocalEntry>> NewRedir(std::shared_ptr<RedirOption> option);
Result<std::shared_ptr<LocalEntry>> NewTProxy(std::shared_ptr<TProxyOption> option);
Result<std::shared_ptr<LocalEntry>> NewTunnel(std::shared_ptr<TunnelOption> option);

// Registers the six local kinds with their defaults (socks, mixed and tproxy relay UDP unless
// told not to); false when one of the types was taken already.
bool RegisterLocalKinds();

}  // namespace lunvo::listener::inbound
