/*
 * Holds the option records, their mapping to configuration keys and the entry class that runs
 * them. Each top-level record extends BaseOption and nests smaller records; its LUNVO_DESCRIBE
 * table drives decoding, and its ToJson overload writes the same fields under their C++ names. A
 * New function turns a decoded record into a ServerEntry, which keeps the base part and the
 * configuration for its whole life but holds a server only between Listen and Close. A new field
 * therefore touches three places: the record, its table and its JSON form.
 */
#pragma once
// The named entries whose kind is a proxy protocol served by a protocol server: shadowsocks,
// vmess, vless, trojan, anytls, hysteria2, hysteria2-realm, tuic, trusttunnel, mieru and sudoku.
// Each is read into its option record (required keys, defaults set before decoding), checked,
// written as JSON for the reload comparison, and started through the kind's server.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "listener/inbound/base.h"
#include "listener/inbound/server_runner.h"

namespace lunvo::listener::inbound {

// Nested in MuxOption, so its keys sit in a "brutal" map inside "mux-option".
struct BrutalOption {
  bool Enabled = false;
  // Both rates stay text in the record. Two spellings of the same rate are different strings and
  // so give different JSON.
  std::string Up;
  std::string Down;
};
// Pairs each C++ field with its configuration key. The JSON form uses the field name instead:
// "enabled" in the configuration, "Enabled" in the JSON.
LUNVO_DESCRIBE(BrutalOption, "inbound",
               LUNVO_FIELD(Enabled, "enabled,omitempty"),
               LUNVO_FIELD(Up, "up,omitempty"),
               LUNVO_FIELD(Down, "down,omitempty"))

struct MuxOption {
  bool Padding = false;
  // Held by value, so a missing "brutal" map and one that spells out the defaults give the same
  // record.
  BrutalOption Brutal;
};
LUNVO_DESCRIBE(MuxOption, "inbound", LUNVO_FIELD(Padding, "padding,omitempty"), LUNVO_FIELD(Brutal, "brutal,omitempty"))

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};
// Both keys are marked omitempty, so neither an empty name nor an empty password is caught by
// NewShadowSocks, which checks only the base part.
LUNVO_DESCRIBE(ShadowTLSUser, "inbound", LUNVO_FIELD(Name, "name,omitempty"), LUNVO_FIELD(Password, "password,omitempty"))

struct ShadowTLSHandshakeOptions {
  // The only handshake key written without omitempty; proxy may be left out.
  std::string Dest;
  std::string Proxy;
};
LUNVO_DESCRIBE(ShadowTLSHandshakeOptions, "inbound", LUNVO_FIELD(Dest, "dest"), LUNVO_FIELD(Proxy, "proxy,omitempty"))

struct ShadowTLS {
  // Off by default, so a shadow-tls record that is present is not necessarily one that is switched
  // on; whoever uses it has to test this as well as the optional around it.
  bool Enable = false;
  // Stays 0 when the key is left out, as no other default is registered for it.
  int64_t Version = 0;
  std::string Password;
  // Optional around the list so that no "users" key (null in the JSON) can be told from an empty
  // list ([] in the JSON).
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  // Keyed by server name, with values of the same shape as Handshake, so each name can have its
  // own dest and proxy.
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};
LUNVO_DESCRIBE(ShadowTLS, "inbound",
               LUNVO_FIELD(Enable, "enable"),
               LUNVO_FIELD(Version, "version,omitempty"),
               LUNVO_FIELD(Password, "password,omitempty"),
               LUNVO_FIELD(Users, "users,omitempty"),
               LUNVO_FIELD(Handshake, "handshake,omitempty"),
               LUNVO_FIELD(HandshakeForServerName, "handshake-for-server-name,omitempty"),
               LUNVO_FIELD(StrictMode, "strict-mode,omitempty"),
               LUNVO_FIELD(WildcardSNI, "wildcard-sni,omitempty"))

struct KcpTun {
  // The tuning values below are carried as configured; the constructor neither checks their ranges
  // nor fills in defaults.
  bool Enable = false;
  std::string Key, Crypt, Mode;
  // For these numbers 0 stands both for a key left out and for one written as 0; the record cannot
  // tell the two apart.
  int64_t Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0,
          DataShard = 0, ParityShard = 0, DSCP = 0;
  // Real flags, unlike NoDelay and NoCongestion below, which are numbers although their names read
  // like switches.
  bool NoComp = false, AckNodelay = false;
  int64_t NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0,
          FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
};
// These keys are run together in lower case without hyphens, such as "autoexpire", and
// NoCongestion is "nc". They do not follow the hyphenated style of the other tables.
LUNVO_DESCRIBE(KcpTun, "inbound",
               LUNVO_FIELD(Enable, "enable"), LUNVO_FIELD(Key, "key,omitempty"), LUNVO_FIELD(Crypt, "crypt,omitempty"),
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

struct SimpleObfs {
  // Its key is marked omitempty, while the "enable" of ShadowTLS and KcpTun is not.
  bool Enable = false;
  std::string Mode;
};
LUNVO_DESCRIBE(SimpleObfs, "inbound", LUNVO_FIELD(Enable, "enable,omitempty"), LUNVO_FIELD(Mode, "mode,omitempty"))

struct ShadowSocksOption : BaseOption {
  // The password and cipher keys are written without omitempty; what they contain is not checked
  // when the entry is made.
  std::string Password;
  std::string Cipher;
  // False in a bare record, but RegisterServerKinds registers true, so an entry read from the
  // configuration has UDP on unless it says "udp: false".
  bool UDP = false;
  // The member has the same name as its type, so the type is qualified with inbound::. An
  // unqualified name would change its meaning within the class, which compilers may reject.
  inbound::MuxOption MuxOption;
  // Optional, like KcpTun below: without the key the JSON holds null, while a map that is present
  // is written out in full, even when disabled.
  std::optional<inbound::ShadowTLS> ShadowTLS;
  std::optional<inbound::KcpTun> KcpTun;
  // By value, unlike the two before it, so leaving out "simple-obfs" equals writing it with its
  // defaults.
  inbound::SimpleObfs SimpleObfs;
};
LUNVO_DESCRIBE(ShadowSocksOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Password, "password"),
               LUNVO_FIELD(Cipher, "cipher"),
               LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(MuxOption, "mux-option,omitempty"),
               LUNVO_FIELD(ShadowTLS, "shadow-tls,omitempty"),
               LUNVO_FIELD(KcpTun, "kcp-tun,omitempty"),
               LUNVO_FIELD(SimpleObfs, "simple-obfs,omitempty"))

struct VmessUser {
  std::string Username;
  std::string UUID;
  // Its key is "alterId", in camel case, unlike the hyphenated keys around it. It is 0 when left
  // out.
  int64_t AlterID = 0;
};
LUNVO_DESCRIBE(VmessUser, "inbound",
               LUNVO_FIELD(Username, "username,omitempty"),
               LUNVO_FIELD(UUID, "uuid"),
               LUNVO_FIELD(AlterID, "alterId,omitempty"))

struct VmessOption : BaseOption {
  // A list keeps the order of the configuration, and so does its JSON; swapping two users gives a
  // different JSON, which does not happen with the map-typed Users of other records.
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  // The five fields from here to EchKey must keep these names, since the ToJson functions write
  // them through one shared macro.
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
  inbound::MuxOption MuxOption;
};
// The certificate and private key are marked omitempty here, so an entry may come without them.
LUNVO_DESCRIBE(VmessOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Users, "users"),
               LUNVO_FIELD(WsPath, "ws-path,omitempty"),
               LUNVO_FIELD(GrpcServiceName, "grpc-service-name,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"),
               LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(RealityConfig, "reality-config,omitempty"),
               LUNVO_FIELD(MuxOption, "mux-option,omitempty"))

struct VlessUser {
  std::string Username;
  std::string UUID;
  // Free text at this level; a value is passed on without being compared with a list of known
  // flows.
  std::string Flow;
};
LUNVO_DESCRIBE(VlessUser, "inbound",
               LUNVO_FIELD(Username, "username,omitempty"),
               LUNVO_FIELD(UUID, "uuid"),
               LUNVO_FIELD(Flow, "flow,omitempty"))

struct XHTTPConfig {
  // Every setting in this record is text or a flag. Sizes, counts and seconds are text too, so
  // their JSON values are strings and parsing them is left to the user of the record.
  std::string Path, Host, Mode, XPaddingBytes;
  // One of the two flags in this record, both off by default.
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod, UplinkHTTPMethod, SessionPlacement,
      SessionKey, SeqPlacement, SeqKey, UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes;
};
// This table and XHTTPConfigJSON list the same fields, one by configuration key and one by field
// name; they have to be extended together.
LUNVO_DESCRIBE(XHTTPConfig, "inbound",
               LUNVO_FIELD(Path, "path,omitempty"), LUNVO_FIELD(Host, "host,omitempty"),
               LUNVO_FIELD(Mode, "mode,omitempty"), LUNVO_FIELD(XPaddingBytes, "x-padding-bytes,omitempty"),
               LUNVO_FIELD(XPaddingObfsMode, "x-padding-obfs-mode,omitempty"),
               LUNVO_FIELD(XPaddingKey, "x-padding-key,omitempty"),
               LUNVO_FIELD(XPaddingHeader, "x-padding-header,omitempty"),
               LUNVO_FIELD(XPaddingPlacement, "x-padding-placement,omitempty"),
               LUNVO_FIELD(XPaddingMethod, "x-padding-method,omitempty"),
               LUNVO_FIELD(UplinkHTTPMethod, "uplink-http-method,omitempty"),
               LUNVO_FIELD(SessionPlacement, "session-placement,omitempty"),
               LUNVO_FIELD(SessionKey, "session-key,omitempty"),
               LUNVO_FIELD(SeqPlacement, "seq-placement,omitempty"), LUNVO_FIELD(SeqKey, "seq-key,omitempty"),
               LUNVO_FIELD(UplinkDataPlacement, "uplink-data-placement,omitempty"),
               LUNVO_FIELD(UplinkDataKey, "uplink-data-key,omitempty"),
               LUNVO_FIELD(UplinkChunkSize, "uplink-chunk-size,omitempty"),
               LUNVO_FIELD(NoSSEHeader, "no-sse-header,omitempty"),
               LUNVO_FIELD(ScStreamUpServerSecs, "sc-stream-up-server-secs,omitempty"),
               LUNVO_FIELD(ScMaxBufferedPosts, "sc-max-buffered-posts,omitempty"),
               LUNVO_FIELD(ScMaxEachPostBytes, "sc-max-each-post-bytes,omitempty"))
// Its JSON form, field names as written in the record (the VLESS server's own form reuses it).
Json XHTTPConfigJSON(const XHTTPConfig& x);

// Has the fields of VmessOption plus Decryption and XHTTPConfig, with its own user record.
struct VlessOption : BaseOption {
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  // By value, so an absent "xhttp-config" cannot be told from an empty map; both leave Path and
  // the rest empty.
  inbound::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // Optional, so an entry without "reality-config" stays distinct from one with an empty map.
  std::optional<inbound::RealityConfig> RealityConfig;
  inbound::MuxOption MuxOption;
};
LUNVO_DESCRIBE(VlessOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Users, "users"),
               LUNVO_FIELD(Decryption, "decryption,omitempty"),
               LUNVO_FIELD(WsPath, "ws-path,omitempty"),
               LUNVO_FIELD(XHTTPConfig, "xhttp-config,omitempty"),
               LUNVO_FIELD(GrpcServiceName, "grpc-service-name,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"),
               LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(RealityConfig, "reality-config,omitempty"),
               LUNVO_FIELD(MuxOption, "mux-option,omitempty"))

struct TrojanUser {
  std::string Username;
  // The key is written without omitempty, whereas the username is marked as one that may be
  // missing.
  std::string Password;
};
LUNVO_DESCRIBE(TrojanUser, "inbound", LUNVO_FIELD(Username, "username,omitempty"), LUNVO_FIELD(Password, "password"))

struct TrojanSSOption {
  // All keys of this record are marked omitempty, so an empty "ss-option" map is the same as none.
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
LUNVO_DESCRIBE(TrojanSSOption, "inbound",
               LUNVO_FIELD(Enabled, "enabled,omitempty"),
               LUNVO_FIELD(Method, "method,omitempty"),
               LUNVO_FIELD(Password, "password,omitempty"))

struct TrojanOption : BaseOption {
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
  inbound::MuxOption MuxOption;
  // By value: Enabled, not the presence of the map, tells whether it is in use.
  TrojanSSOption SSOption;
};
LUNVO_DESCRIBE(TrojanOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Users, "users"),
               LUNVO_FIELD(WsPath, "ws-path,omitempty"),
               LUNVO_FIELD(GrpcServiceName, "grpc-service-name,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"),
               LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(RealityConfig, "reality-config,omitempty"),
               LUNVO_FIELD(MuxOption, "mux-option,omitempty"),
               LUNVO_FIELD(SSOption, "ss-option,omitempty"))

struct AnyTLSOption : BaseOption {
  // A map, so each key occurs once and the entries are sorted. Listing the same users in another
  // order leaves the JSON unchanged.
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;
};
// Here certificate and private-key are written without omitempty, unlike in the vmess, vless and
// trojan tables; the same holds for hysteria2, tuic and trusttunnel.
LUNVO_DESCRIBE(AnyTLSOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Users, "users,omitempty"),
               LUNVO_FIELD(Certificate, "certificate"),
               LUNVO_FIELD(PrivateKey, "private-key"),
               LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"),
               LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(PaddingScheme, "padding-scheme,omitempty"))

struct Hysteria2RealmOption {
  // Settings that a hysteria2 entry carries in "realm-opts". The realm server has a record and an
  // entry kind of its own, Hysteria2RealmServerOption.
  bool Enable = false;
  std::string ServerURL, Token, RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  // Off unless the entry asks for it.
  bool SkipCertVerify = false;
  // These belong to the realm settings and are separate from the Certificate and PrivateKey of the
  // hysteria2 entry around them.
  std::string Fingerprint, Certificate, PrivateKey;
  std::vector<std::string> ALPN;
  std::string Proxy;
};
LUNVO_DESCRIBE(Hysteria2RealmOption, "inbound",
               LUNVO_FIELD(Enable, "enable,omitempty"), LUNVO_FIELD(ServerURL, "server-url,omitempty"),
               LUNVO_FIELD(Token, "token,omitempty"), LUNVO_FIELD(RealmID, "realm-id,omitempty"),
               LUNVO_FIELD(STUNServers, "stun-servers,omitempty"), LUNVO_FIELD(SNI, "sni,omitempty"),
               LUNVO_FIELD(SkipCertVerify, "skip-cert-verify,omitempty"),
               LUNVO_FIELD(Fingerprint, "fingerprint,omitempty"), LUNVO_FIELD(Certificate, "certificate,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(Proxy, "proxy,omitempty"))

struct Hysteria2Option : BaseOption {
  // Sorted by key like the other maps, so the order of users in the configuration does not count.
  std::map<std::string, std::string> Users;
  std::string Obfs, ObfsPassword, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  // No default is registered for hysteria2, so a missing key leaves 0 here, whereas tuic starts
  // from 15000.
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  // Kept as text, as in BrutalOption, so the JSON changes with the spelling.
  std::string Up, Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  inbound::MuxOption MuxOption;
  // By value, with its own Enable flag; an entry without "realm-opts" has it off.
  Hysteria2RealmOption RealmOpts;
  // The only unsigned numbers among these records; the uint64_t overload of J exists for them.
  // Each is 0 when its key is left out.
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0, InitialConnectionReceiveWindow = 0,
           MaxConnectionReceiveWindow = 0;
};
LUNVO_DESCRIBE(Hysteria2Option, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Users, "users,omitempty"), LUNVO_FIELD(Obfs, "obfs,omitempty"),
               LUNVO_FIELD(ObfsPassword, "obfs-password,omitempty"), LUNVO_FIELD(Certificate, "certificate"),
               LUNVO_FIELD(PrivateKey, "private-key"), LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"), LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(MaxIdleTime, "max-idle-time,omitempty"), LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(Up, "up,omitempty"), LUNVO_FIELD(Down, "down,omitempty"),
               LUNVO_FIELD(IgnoreClientBandwidth, "ignore-client-bandwidth,omitempty"),
               LUNVO_FIELD(Masquerade, "masquerade,omitempty"), LUNVO_FIELD(CWND, "cwnd,omitempty"),
               LUNVO_FIELD(BBRProfile, "bbr-profile,omitempty"), LUNVO_FIELD(UdpMTU, "udp-mtu,omitempty"),
               LUNVO_FIELD(MuxOption, "mux-option,omitempty"), LUNVO_FIELD(RealmOpts, "realm-opts,omitempty"),
               LUNVO_FIELD(InitialStreamReceiveWindow, "initial-stream-receive-window,omitempty"),
               LUNVO_FIELD(MaxStreamReceiveWindow, "max-stream-receive-window,omitempty"),
               LUNVO_FIELD(InitialConnectionReceiveWindow, "initial-connection-receive-window,omitempty"),
               LUNVO_FIELD(MaxConnectionReceiveWindow, "max-connection-receive-window,omitempty"))

struct Hysteria2RealmServerOption : BaseOption {
  // A single token here, while TuicOption takes a list under the same key.
  std::string Token;
  // The zeros here apply only to a record built in code. The registered defaults are 65536 realms
  // in all and 4 per IP, which entries from the configuration start from.
  int64_t MaxRealms = 0;
  int64_t MaxRealmsPerIP = 0;
  // RealmNamePattern is a regular expression in text form. It is not compiled when the entry is
  // made, so a malformed one passes the constructor.
  std::string TrustedProxyHeader, RealmNamePattern, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> ALPN;
};
// Unlike hysteria2 itself, this kind marks certificate and private-key as omitempty.
LUNVO_DESCRIBE(Hysteria2RealmServerOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Token, "token"), LUNVO_FIELD(MaxRealms, "max-realms,omitempty"),
               LUNVO_FIELD(MaxRealmsPerIP, "max-realms-per-ip,omitempty"),
               LUNVO_FIELD(TrustedProxyHeader, "trusted-proxy-header,omitempty"),
               LUNVO_FIELD(RealmNamePattern, "realm-name-pattern,omitempty"),
               LUNVO_FIELD(Certificate, "certificate,omitempty"), LUNVO_FIELD(PrivateKey, "private-key,omitempty"),
               LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"), LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(ALPN, "alpn,omitempty"))

struct TuicOption : BaseOption {
  // The token list and the user map below are both marked omitempty and can be set side by side;
  // the record does not choose between them.
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey, CongestionController;
  // Registered with 15000, and AuthenticationTimeout with 1000, so a configured entry sees 0 only
  // when it writes 0.
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  // Registered as {"h3"}, while the same field of hysteria2 starts empty.
  std::vector<std::string> ALPN;
  // Registered with 1500.
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t CWND = 0;
  std::string BBRProfile;
  inbound::MuxOption MuxOption;
};
LUNVO_DESCRIBE(TuicOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Token, "token,omitempty"), LUNVO_FIELD(Users, "users,omitempty"),
               LUNVO_FIELD(Certificate, "certificate"), LUNVO_FIELD(PrivateKey, "private-key"),
               LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"), LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(CongestionController, "congestion-controller,omitempty"),
               LUNVO_FIELD(MaxIdleTime, "max-idle-time,omitempty"),
               LUNVO_FIELD(AuthenticationTimeout, "authentication-timeout,omitempty"),
               LUNVO_FIELD(ALPN, "alpn,omitempty"),
               LUNVO_FIELD(MaxUdpRelayPacketSize, "max-udp-relay-packet-size,omitempty"),
               LUNVO_FIELD(CWND, "cwnd,omitempty"), LUNVO_FIELD(BBRProfile, "bbr-profile,omitempty"),
               LUNVO_FIELD(MuxOption, "mux-option,omitempty"))

struct TrustTunnelOption : BaseOption {
  // The same user type as in the http and socks options, not the plain string map of most other
  // records here; its JSON comes from its own ToJson.
  AuthUsers Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  // May be left out and is then empty. The constructor does not check the names, so an unknown one
  // is not refused there.
  std::vector<std::string> Network;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
};
LUNVO_DESCRIBE(TrustTunnelOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Users, "users,omitempty"), LUNVO_FIELD(Certificate, "certificate"),
               LUNVO_FIELD(PrivateKey, "private-key"), LUNVO_FIELD(ClientAuthType, "client-auth-type,omitempty"),
               LUNVO_FIELD(ClientAuthCert, "client-auth-cert,omitempty"), LUNVO_FIELD(EchKey, "ech-key,omitempty"),
               LUNVO_FIELD(Network, "network,omitempty"),
               LUNVO_FIELD(CongestionController, "congestion-controller,omitempty"),
               LUNVO_FIELD(CWND, "cwnd,omitempty"), LUNVO_FIELD(BBRProfile, "bbr-profile,omitempty"))

struct MieruOption : BaseOption {
  // NewMieru accepts exactly "TCP" or "UDP", in capitals.
  std::string Transport;
  // Name to password. NewMieru refuses an empty map, an empty name and an empty password.
  std::map<std::string, std::string> Users;
  // Encoded text that NewMieru decodes and validates once as a check, throwing the decoded form
  // away; the record keeps the text. Empty means no pattern and skips the check.
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
};
LUNVO_DESCRIBE(MieruOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Transport, "transport"), LUNVO_FIELD(Users, "users"),
               LUNVO_FIELD(TrafficPattern, "traffic-pattern,omitempty"),
               LUNVO_FIELD(UserHintIsMandatory, "user-hint-is-mandatory,omitempty"))

struct SudokuHTTPMaskOptions {
  // The nested form of the mask settings. SudokuOption also has DisableHTTPMask, HTTPMaskMode and
  // PathRoot at its top level; both forms are kept and written to the JSON, and neither overwrites
  // the other here.
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;
};
LUNVO_DESCRIBE(SudokuHTTPMaskOptions, "inbound",
               LUNVO_FIELD(Disable, "disable,omitempty"), LUNVO_FIELD(Mode, "mode,omitempty"),
               LUNVO_FIELD(PathRoot, "path-root,omitempty"))

struct SudokuOption : BaseOption {
  // NewSudoku refuses an empty one before it looks at anything else.
  std::string Key;
  std::string AEADMethod;
  // Optional because 0 is a value of its own: unset gives null in the JSON, a written 0 gives 0.
  // The constructor does not compare the minimum with the maximum.
  std::optional<int64_t> PaddingMin, PaddingMax;
  std::string TableType;
  // Read from "handshake-timeout" but written to the JSON as "HandshakeTimeoutSecond".
  std::optional<int64_t> HandshakeTimeoutSecond;
  // Three states: unset, true and false. A plain bool would lose the difference between unset and
  // false.
  std::optional<bool> EnablePureDownlink;
  // The single table and the list below have separate keys and are kept apart; the record does not
  // merge them.
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode, PathRoot, Fallback;
  // Unset when "httpmask" is missing, which lets a reader of the record tell the nested form from
  // the flat fields. Note that this key has no hyphen.
  std::optional<SudokuHTTPMaskOptions> HTTPMask;
  inbound::MuxOption MuxOption;
};
LUNVO_DESCRIBE(SudokuOption, "inbound",
               LUNVO_EMBED(BaseOption),
               LUNVO_FIELD(Key, "key"), LUNVO_FIELD(AEADMethod, "aead-method,omitempty"),
               LUNVO_FIELD(PaddingMin, "padding-min,omitempty"), LUNVO_FIELD(PaddingMax, "padding-max,omitempty"),
               LUNVO_FIELD(TableType, "table-type,omitempty"),
               LUNVO_FIELD(HandshakeTimeoutSecond, "handshake-timeout,omitempty"),
               LUNVO_FIELD(EnablePureDownlink, "enable-pure-downlink,omitempty"),
               LUNVO_FIELD(CustomTable, "custom-table,omitempty"), LUNVO_FIELD(CustomTables, "custom-tables,omitempty"),
               LUNVO_FIELD(DisableHTTPMask, "disable-http-mask,omitempty"),
               LUNVO_FIELD(HTTPMaskMode, "http-mask-mode,omitempty"), LUNVO_FIELD(PathRoot, "path-root,omitempty"),
               LUNVO_FIELD(Fallback, "fallback,omitempty"), LUNVO_FIELD(HTTPMask, "httpmask,omitempty"),
               LUNVO_FIELD(MuxOption, "mux-option,omitempty"))

Json ToJson(const ShadowSocksOption& o);
// The overload is chosen by the static type of the argument, so a record passed as its BaseOption
// would lose its own fields.
Json ToJson(const VmessOption& o);
Json ToJson(const VlessOption& o);
Json ToJson(const TrojanOption& o);
Json ToJson(const AnyTLSOption& o);
Json ToJson(const Hysteria2Option& o);
Json ToJson(const Hysteria2RealmServerOption& o);
Json ToJson(const TuicOption& o);
Json ToJson(const TrustTunnelOption& o);
Json ToJson(const MieruOption& o);
Json ToJson(const SudokuOption& o);

// One protocol-server entry. Listen starts the server its kind's runner makes
// (listener/inbound/server_runner.h); a kind without one fails with
// "<kind> inbound server is not available in this build".
class ServerEntry final : public constant::InboundListener, public Kinded {
public:
  // Public so that make_shared can reach it. The base and the configuration must come from the
  // same option record, as the New functions ensure, or Name would not fit Config.
  ServerEntry(std::string kind, inbound::Base base, std::shared_ptr<OptionConfig> config)
      : kind_(std::move(kind)), base_(std::move(base)), config_(std::move(config)) {}
  // Closes a server that is still running, so dropping the last reference also ends the listener.
  ~ServerEntry() override;
  std::string Kind() const override { return kind_; }
  // The running server's addresses joined by ","; empty while none runs.
  std::string Address() const override;
  // Closes the running server, if any; a second Close does nothing.
  Result<void> Close() override;
  // Hands out shared ownership of the configuration, which may therefore outlive the entry. It is
  // available whether or not a server is running.
  constant::InboundConfigPtr Config() const override { return config_; }
  // May be called again: the new server replaces the earlier one, which is then closed. On an
  // error the entry keeps what it had.
  Result<void> Listen(constant::Tunnel& tunnel) override;
  // Needs no lock, as base_ is not changed after construction; the same goes for RawAddress, Kind
  // and Config.
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

private:
  // Looked up in the runner table on each Listen and also used in its error texts.
  std::string kind_;
  inbound::Base base_;
  std::shared_ptr<OptionConfig> config_;
  // Mutable because Address is const and still has to lock. It guards server_ alone and is not
  // recursive, so code running under it must not call back into Address, Close or Listen.
  mutable std::mutex mu_;
  // Null before the first successful Listen and again after Close; a null pointer is what marks
  // the entry as not running.
  RunningServerPtr server_;
};

// The constructors: the kind's own checks and NewBase; nothing is opened.
Result<std::shared_ptr<ServerEntry>> NewShadowSocks(std::shared_ptr<ShadowSocksOption> option);
// None of these constructors accepts a null option, since each reads the record straight away.
Result<std::shared_ptr<ServerEntry>> NewVmess(std::shared_ptr<VmessOption> option);
Result<std::shared_ptr<ServerEntry>> NewVless(std::shared_ptr<VlessOption> option);
Result<std::shared_ptr<ServerEntry>> NewTrojan(std::shared_ptr<TrojanOption> option);
Result<std::shared_ptr<ServerEntry>> NewAnyTLS(std::shared_ptr<AnyTLSOption> option);
// Checks only the base part, like most kinds here; problems in the protocol's own settings can
// show no earlier than Listen.
Result<std::shared_ptr<ServerEntry>> NewHysteria2(std::shared_ptr<Hysteria2Option> option);
Result<std::shared_ptr<ServerEntry>> NewHysteria2RealmServer(std::shared_ptr<Hysteria2RealmServerOption> option);
Result<std::shared_ptr<ServerEntry>> NewTuic(std::shared_ptr<TuicOption> option);
Result<std::shared_ptr<ServerEntry>> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> option);
// Checks transport, users and traffic pattern, and that a port is set.
Result<std::shared_ptr<ServerEntry>> NewMieru(std::shared_ptr<MieruOption> option);
// A key written but empty is refused.
Result<std::shared_ptr<ServerEntry>> NewSudoku(std::shared_ptr<SudokuOption> option);

// Registers the protocol-server kinds with their defaults; false when one of the types was
// taken already.
bool RegisterServerKinds();

}  // namespace lunvo::listener::inbound
