/*
 * Plain value records for the Shadowsocks, VMess and TUIC servers, with the option groups nested
 * inside them. A caller fills the fields, then calls String, which serialises the tree that ToJSON
 * builds. A field that ToJSON does not write cannot influence that text, so a new setting has to
 * be added there as well as here. Flags and numbers have initialisers, so a fresh record is
 * disabled and zeroed.
 */
#pragma once
// The settings a protocol server is started with. The JSON text of a record (String) is the
// identity by which a running server is kept or restarted: equal texts, same server.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "listener/config/auth_server.h"

namespace lunvo::listener::config {

using Json = nlohmann::ordered_json;

struct BrutalOptions {
  bool Enabled = false;
  // An empty Up or Down is left out of the JSON, while Enabled is written either way.
  std::string Up;
  std::string Down;
};

// Multiplexed client sessions of the shared inbound handler.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
};

struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;  // absent and empty differ
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};

// kcptun's server settings, zero values left for the kcptun server to fill.
struct KcpTun {
  bool Enable = false;
  std::string Key, Crypt, Mode;
  int64_t Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0,
          DataShard = 0, ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  // NoCongestion appears in the JSON under the short key "nc".
  int64_t NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0,
          FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
};

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  // The config:: prefix is needed because the member has the same name as its type; inside the
  // struct the bare name means the member.
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  config::SimpleObfs SimpleObfs;
  Json ToJSON() const;
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  // Order counts here: it carries over into the JSON array and so into the text.
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  reality::Config RealityConfig;
  config::MuxOption MuxOption;
  Json ToJSON() const;
  std::string String() const;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  // Keyed by a unique string, so a repeated key cannot be held twice.
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  // Zero means unset for the numbers in this record: ToJSON then omits the key.
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
  std::string BBRProfile;
  config::MuxOption MuxOption;
  Json ToJSON() const;
  std::string String() const;
};

// Shared by the ToJSON members for the records they nest.
Json ToJson(const MuxOption& m);
Json ToJson(const reality::Config& r);

}  // namespace lunvo::listener::config
