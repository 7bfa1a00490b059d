/*
 * Describes a socks5 proxy entry and the adapter built from it. LUNVO_DESCRIBE ties the option's
 * fields to config keys, and NewSocks5 turns a filled option into an adapter. Streams and UDP
 * sessions share the same credentials and TLS settings, which are fixed at construction.
 */
#pragma once
// The "socks5" outbound: TCP through CONNECT, UDP through UDP ASSOCIATE with the relay the
// server announces (datagrams from any other sender are dropped), optionally inside TLS.

#include <memory>
#include <optional>
#include <string>

#include "adapter/outbound/frame.h"
#include "adapter/outbound/socks5/codec.h"
#include "component/tls/config.h"

namespace lunvo::adapter::outbound {

struct Socks5Option : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};
// A new option field needs an entry here as well, or it has no config key.
LUNVO_DESCRIBE(Socks5Option, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"),
               LUNVO_FIELD(UserName, "username,omitempty"), LUNVO_FIELD(Password, "password,omitempty"),
               LUNVO_FIELD(TLS, "tls,omitempty"), LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"))

class Socks5 final : public StreamAdapter {
public:
  Socks5(BaseOption base, const Socks5Option& option, std::optional<component::tls::Config> tls);

  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;

private:
  // Takes ownership of control, which must be freshly dialled with no handshake done yet.
  Task<Result<NetPacketConnPtr>> associate(Context ctx, NetConnPtr control);

  // An empty username means the password is not used either.
  socks5::User user_;
  // Empty means a plain connection to the server; set, it covers both CONNECT streams and the UDP
  // control connection, not the datagrams.
  std::optional<component::tls::Config> tls_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

// Makes "socks5" known to the outbound factory.
void RegisterSocks5();

}  // namespace lunvo::adapter::outbound
