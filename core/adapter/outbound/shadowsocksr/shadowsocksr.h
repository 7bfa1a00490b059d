#pragma once
// The "ssr" outbound: a ShadowsocksR client. A stream is, from the socket up, the obfs
// disguise, the classic stream cipher (or none) and the SSR protocol, with the destination as a
// SOCKS address as the first data; UDP goes through the cipher and the protocol only, each
// datagram carrying its destination.

#include <memory>
#include <string>

#include "adapter/outbound/frame.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace lunvo::adapter::outbound {

struct ShadowSocksROption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
};
LUNVO_DESCRIBE(ShadowSocksROption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Password, "password,omitempty"),
               LUNVO_FIELD(Cipher, "cipher"), LUNVO_FIELD(Obfs, "obfs"), LUNVO_FIELD(ObfsParam, "obfs-param,omitempty"),
               LUNVO_FIELD(Protocol, "protocol"), LUNVO_FIELD(ProtocolParam, "protocol-param,omitempty"),
               LUNVO_FIELD(UDP, "udp,omitempty"))

class ShadowSocksR final : public StreamAdapter {
public:
  ShadowSocksR(BaseOption base, const ShadowSocksROption& option, transport::shadowsocks::core::CipherPtr cipher,
               transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol);
  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;

private:
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::ssr::obfs::ObfsPtr obfs_;
  transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

// Makes "ssr" known to the outbound factory.
void RegisterShadowSocksR();

}  // namespace lunvo::adapter::outbound
