#pragma once
// The "ss" outbound: a Shadowsocks client over TCP (the destination as a SOCKS address at the
// head of the encrypted stream) and UDP (each datagram to the server's UDP port carries its
// destination), with an optional disguise plugin between the socket and the cipher.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "adapter/outbound/frame.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/shadowaead2022/method.h"
#include "transport/gost/gost.h"
#include "transport/kcptun/kcptun.h"
#include "transport/shadowtls/shadowtls.h"
#include "transport/v2rayplugin/v2ray.h"

namespace lunvo::adapter::outbound {

struct ShadowSocksOption : BasicOption {
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  YAML::Node PluginOpts;
  bool UDPOverTCP = false;
  int64_t UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
};
LUNVO_DESCRIBE(ShadowSocksOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"), LUNVO_FIELD(Password, "password,omitempty"),
               LUNVO_FIELD(Cipher, "cipher"), LUNVO_FIELD(UDP, "udp,omitempty"), LUNVO_FIELD(Plugin, "plugin,omitempty"),
               LUNVO_FIELD(PluginOpts, "plugin-opts,omitempty"), LUNVO_FIELD(UDPOverTCP, "udp-over-tcp,omitempty"),
               LUNVO_FIELD(UDPOverTCPVersion, "udp-over-tcp-version,omitempty"),
               LUNVO_FIELD(ClientFingerprint, "client-fingerprint,omitempty"))

// The "plugin-opts" of "obfs" (simple-obfs).
struct SimpleObfsOption {
  std::string Mode;
  std::string Host = "bing.com";
};
LUNVO_DESCRIBE(SimpleObfsOption, "obfs", LUNVO_FIELD(Mode, "mode,omitempty"), LUNVO_FIELD(Host, "host,omitempty"))

// The "plugin-opts" of "v2ray-plugin".
struct V2rayObfsOption {
  std::string Mode;
  std::string Host = "bing.com";
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
LUNVO_DESCRIBE(V2rayObfsOption, "obfs", LUNVO_FIELD(Mode, "mode,omitempty"), LUNVO_FIELD(Host, "host,omitempty"),
               LUNVO_FIELD(Path, "path,omitempty"), LUNVO_FIELD(TLS, "tls,omitempty"),
               LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"), LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"), LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(Headers, "headers,omitempty"), LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Mux, "mux,omitempty"), LUNVO_FIELD(V2rayHttpUpgrade, "v2ray-http-upgrade,omitempty"),
               LUNVO_FIELD(V2rayHttpUpgradeFastOpen, "v2ray-http-upgrade-fast-open,omitempty"))

// The "plugin-opts" of "gost-plugin": those of "v2ray-plugin" without the HTTP-upgrade switches.
struct GostObfsOption {
  std::string Mode;
  std::string Host = "bing.com";
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
};
LUNVO_DESCRIBE(GostObfsOption, "obfs", LUNVO_FIELD(Mode, "mode,omitempty"), LUNVO_FIELD(Host, "host,omitempty"),
               LUNVO_FIELD(Path, "path,omitempty"), LUNVO_FIELD(TLS, "tls,omitempty"),
               LUNVO_FIELD(ECHOpts, "ech-opts,omitempty"), LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"), LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(Headers, "headers,omitempty"), LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Mux, "mux,omitempty"))

}  // namespace lunvo::adapter::outbound

// The "plugin-opts" of "kcptun" are the kcptun client's own settings under their own names;
// its defaults fill what is left unset. Described here, beside the other plug-in options, in
// the settings' namespace where the reader looks for it.
namespace lunvo::transport::kcptun {
LUNVO_DESCRIBE(Config, "obfs", LUNVO_FIELD(Key, "key,omitempty"), LUNVO_FIELD(Crypt, "crypt,omitempty"),
               LUNVO_FIELD(Mode, "mode,omitempty"), LUNVO_FIELD(Conn, "conn,omitempty"),
               LUNVO_FIELD(AutoExpire, "autoexpire,omitempty"), LUNVO_FIELD(ScavengeTTL, "scavengettl,omitempty"),
               LUNVO_FIELD(MTU, "mtu,omitempty"), LUNVO_FIELD(RateLimit, "ratelimit,omitempty"),
               LUNVO_FIELD(SndWnd, "sndwnd,omitempty"), LUNVO_FIELD(RcvWnd, "rcvwnd,omitempty"),
               LUNVO_FIELD(DataShard, "datashard,omitempty"), LUNVO_FIELD(ParityShard, "parityshard,omitempty"),
               LUNVO_FIELD(DSCP, "dscp,omitempty"), LUNVO_FIELD(NoComp, "nocomp,omitempty"),
               LUNVO_FIELD(AckNodelay, "acknodelay,omitempty"), LUNVO_FIELD(NoDelay, "nodelay,omitempty"),
               LUNVO_FIELD(Interval, "interval,omitempty"), LUNVO_FIELD(Resend, "resend,omitempty"),
               LUNVO_FIELD(NoCongestion, "nc,omitempty"), LUNVO_FIELD(SockBuf, "sockbuf,omitempty"),
               LUNVO_FIELD(SmuxVer, "smuxver,omitempty"), LUNVO_FIELD(SmuxBuf, "smuxbuf,omitempty"),
               LUNVO_FIELD(FrameSize, "framesize,omitempty"), LUNVO_FIELD(StreamBuf, "streambuf,omitempty"),
               LUNVO_FIELD(KeepAlive, "keepalive,omitempty"))
}  // namespace lunvo::transport::kcptun

namespace lunvo::adapter::outbound {

using KcpTunOption = transport::kcptun::Config;

// The "plugin-opts" of "shadow-tls".
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int64_t Version = 2;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
};
LUNVO_DESCRIBE(ShadowTLSPluginOption, "obfs", LUNVO_FIELD(Password, "password,omitempty"),
               LUNVO_FIELD(Host, "host"), LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"), LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"), LUNVO_FIELD(Version, "version,omitempty"),
               LUNVO_FIELD(ALPN, "alpn,omitempty"))

// The encryption named by "cipher": "none", a method of the classic table or a 2022 method
// (whose timestamps come from clock, the system clock when empty). Builds the
// encrypted stream with the request (the destination) written at once, and the encrypted
// packet socket.
class ShadowsocksMethod {
public:
  static Result<ShadowsocksMethod> New(const std::string& name, const std::string& password,
                                       transport::shadowsocks::shadowaead2022::Clock clock = {});
  Task<Result<NetConnPtr>> DialConn(NetConnPtr conn, const constant::Metadata& destination) const;
  // The same with the request sent together with the first data written.
  Result<NetConnPtr> DialEarlyConn(NetConnPtr conn, const constant::Metadata& destination) const;
  NetPacketConnPtr DialPacketConn(NetPacketConnPtr conn, Addr server) const;

private:
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::shadowsocks::shadowaead2022::MethodPtr ss2022_;
};

class ShadowSocks final : public StreamAdapter {
public:
  ShadowSocks(BaseOption base, const ShadowSocksOption& option, ShadowsocksMethod method, std::string obfsMode,
              SimpleObfsOption obfs, std::optional<transport::v2rayplugin::Option> v2ray,
              std::optional<transport::shadowtls::ShadowTLSOption> shadowTLS = std::nullopt,
              std::optional<transport::gost::Option> gost = std::nullopt,
              std::shared_ptr<transport::kcptun::Client> kcptun = nullptr);

  Task<Result<NetConnPtr>> StreamConnContext(Context ctx, NetConnPtr conn, constant::MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  bool SupportUOT() const override { return udpOverTCP_; }
  // With the kcptun plug-in the stream is a kcptun stream; otherwise the frame's TCP dial.
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  // Stops the kcptun client when there is one; never fails.
  Result<void> Close() override;

private:
  // The destination the Shadowsocks request names: the reserved UDP-over-TCP name (port 0) for
  // a UDP session carried on a stream, else the metadata's.
  constant::MetadataPtr streamDestination(const constant::Metadata& metadata) const;
  // The stream to the server below the plug-in layers: a kcptun stream or a TCP connection.
  Task<Result<NetConnPtr>> dialStream(Context ctx);
  // UDP over TCP: a stream to the reserved name, datagrams framed on it.
  Task<Result<constant::PacketConnPtr>> listenPacketOnStream(Context ctx, constant::MetadataPtr metadata);

  ShadowsocksMethod method_;
  std::string obfsMode_;
  SimpleObfsOption obfs_;
  // The plug-in settings live apart and only when that plug-in is used: each holds a TLS
  // configuration of its own, kilobytes that most of a large subscription's proxies never need.
  std::unique_ptr<const transport::v2rayplugin::Option> v2ray_;
  std::unique_ptr<const transport::shadowtls::ShadowTLSOption> shadowTLS_;
  std::unique_ptr<const transport::gost::Option> gost_;
  std::shared_ptr<transport::kcptun::Client> kcptun_;
  bool udpOverTCP_ = false;
  int64_t uotVersion_ = 1;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

// Makes "ss" known to the outbound factory.
void RegisterShadowSocks();

}  // namespace lunvo::adapter::outbound
