#pragma once
// The "snell" outbound: versions 1 to 3 over TCP (optionally behind the simple-obfs disguise);
// version 3 also carries UDP in the stream; version 2 reuses finished connections.

#include <memory>
#include <mutex>
#include <string>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/frame.h"
#include "transport/snell/snell.h"

namespace lunvo::adapter::outbound {

struct SnellOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Psk;
  bool UDP = false;
  int64_t Version = 0;
  YAML::Node ObfsOpts;
};
LUNVO_DESCRIBE(SnellOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Psk, "psk"),
               LUNVO_FIELD(UDP, "udp,omitempty"), LUNVO_FIELD(Version, "version,omitempty"),
               LUNVO_FIELD(ObfsOpts, "obfs-opts,omitempty"))

class Snell final : public StreamAdapter {
public:
  Snell(BaseOption base, const SnellOption& option, int version, std::string obfsMode, std::string obfsHost);
  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Version 2 takes a pooled connection (a fresh one when none is idle).
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;

private:
  NetConnPtr layer(NetConnPtr conn) const;
  static Task<Result<std::unique_ptr<transport::snell::Snell>>> dialPooled(std::weak_ptr<Snell> self, Context ctx);

  std::mutex poolMu_;
  std::shared_ptr<transport::snell::Pool> pool_;  // version 2 only, made on first use; guarded by poolMu_

  std::vector<uint8_t> psk_;
  int version_;
  std::string obfsMode_, obfsHost_;
};

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);
void RegisterSnell();

}  // namespace lunvo::adapter::outbound
