/*
 * Turns server settings into JSON objects and then into text. Each ToJSON adds its keys in a fixed
 * sequence to an ordered_json, which keeps insertion order, so moving or renaming a key changes
 * the text of the records that write it. File-local helpers render the nested records, and each
 * String passes its ToJSON result through dumpOrEmpty. The Shadowsocks and VMess records write
 * their own fields even when zero or empty, while the TUIC record and the mux option leave some of
 * those out.
 */
#include "listener/config/servers.h"

namespace lunvo::listener::config {

namespace {

// Sets key only when the value is not its kind's zero.
template <typename T>
void omitEmpty(Json& j, const char* key, const T& v) {
  // The branches are chosen at compile time, so empty() is never instantiated for a number, nor a
  // comparison with 0 for a string or vector. A MaxIdleTime of 0 adds no key, while 5 or -5 does.
  if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (v != 0) j[key] = v;
  } else {
    if (!v.empty()) j[key] = v;
  }
}

Json limitJson(const reality::RealityLimitFallback& l) {
  return Json{{"AfterBytes", l.AfterBytes}, {"BytesPerSec", l.BytesPerSec}, {"BurstBytesPerSec", l.BurstBytesPerSec}};
}

Json handshakeJson(const ShadowTLSHandshakeOptions& h) { return Json{{"Dest", h.Dest}, {"Proxy", h.Proxy}}; }

Json shadowTLSJson(const ShadowTLS& s) {
  Json j;
  j["Enable"] = s.Enable;
  j["Version"] = s.Version;
  j["Password"] = s.Password;
  if (s.Users) {
    // Starting from an array matters for a present but empty list: it stays [] here, while an
    // absent list becomes null below, so the two give different texts.
    Json users = Json::array();
    for (const auto& u : *s.Users) users.push_back(Json{{"Name", u.Name}, {"Password", u.Password}});
    j["Users"] = std::move(users);
  } else {
    j["Users"] = nullptr;
  }
  j["Handshake"] = handshakeJson(s.Handshake);
  Json byName = Json::object();  // std::map: keys in sorted order, so entry order never matters
  for (const auto& [name, h] : s.HandshakeForServerName) byName[name] = handshakeJson(h);
  j["HandshakeForServerName"] = std::move(byName);
  j["StrictMode"] = s.StrictMode;
  j["WildcardSNI"] = s.WildcardSNI;
  return j;
}

Json kcpTunJson(const KcpTun& k) {
  // Each element is a pair that begins with a string, which makes nlohmann build an object instead
  // of an array. Zeros are written too, so a default record still lists every key here.
  return Json{{"enable", k.Enable},         {"key", k.Key},
              {"crypt", k.Crypt},           {"mode", k.Mode},
              {"conn", k.Conn},             {"autoexpire", k.AutoExpire},
              {"scavengettl", k.ScavengeTTL}, {"mtu", k.MTU},
              {"ratelimit", k.RateLimit},   {"sndwnd", k.SndWnd},
              {"rcvwnd", k.RcvWnd},         {"datashard", k.DataShard},
              {"parityshard", k.ParityShard}, {"dscp", k.DSCP},
              {"nocomp", k.NoComp},         {"acknodelay", k.AckNodelay},
              {"nodelay", k.NoDelay},       {"interval", k.Interval},
              {"resend", k.Resend},         {"nc", k.NoCongestion},
              {"sockbuf", k.SockBuf},       {"smuxver", k.SmuxVer},
              {"smuxbuf", k.SmuxBuf},       {"framesize", k.FrameSize},
              {"streambuf", k.StreamBuf},   {"keepalive", k.KeepAlive}};
}

std::string dumpOrEmpty(const Json& j) {
  try {
    // With its default error handler dump throws on invalid UTF-8. Catching it here turns that
    // into an empty string, so String does not pass the exception on to its caller.
    return j.dump();
  } catch (...) {  // invalid UTF-8 in a text: the record has no text form
    return {};
  }
}

}  // namespace

Json ToJson(const MuxOption& m) {
  // The brutal object is written even when nothing is set: a default option gives
  // {"brutal":{"enabled":false}}, with padding, up and down left out.
  Json j = Json::object();
  omitEmpty(j, "padding", m.Padding);
  Json brutal;
  brutal["enabled"] = m.Brutal.Enabled;
  omitEmpty(brutal, "up", m.Brutal.Up);
  omitEmpty(brutal, "down", m.Brutal.Down);
  j["brutal"] = std::move(brutal);
  return j;
}

Json ToJson(const reality::Config& r) {
  return Json{{"Dest", r.Dest},
              {"PrivateKey", r.PrivateKey},
              {"ShortID", r.ShortID},
              {"ServerNames", r.ServerNames},
              {"MaxTimeDifference", r.MaxTimeDifference},
              {"Proxy", r.Proxy},
              {"LimitFallbackUpload", limitJson(r.LimitFallbackUpload)},
              {"LimitFallbackDownload", limitJson(r.LimitFallbackDownload)}};
}

Json ShadowsocksServer::ToJSON() const {
  Json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  j["Password"] = Password;
  j["Cipher"] = Cipher;
  j["Udp"] = Udp;
  j["mux-option"] = ToJson(MuxOption);
  j["shadow-tls"] = shadowTLSJson(ShadowTLS);
  j["kcp-tun"] = kcpTunJson(KcpTun);
  j["simple-obfs"] = Json{{"Enable", SimpleObfs.Enable}, {"Mode", SimpleObfs.Mode}};
  return j;
}
std::string ShadowsocksServer::String() const { return dumpOrEmpty(ToJSON()); }

Json VmessServer::ToJSON() const {
  Json j;
  j["Enable"] = Enable;
  j["Listen"] = Listen;
  // Users is a vector, so the array follows its order and the same users listed differently give a
  // different text. No users gives [].
  Json users = Json::array();
  for (const auto& u : Users) users.push_back(Json{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
  j["Users"] = std::move(users);
  j["WsPath"] = WsPath;
  j["GrpcServiceName"] = GrpcServiceName;
  j["Certificate"] = Certificate;
  j["PrivateKey"] = PrivateKey;
  j["ClientAuthType"] = ClientAuthType;
  j["ClientAuthCert"] = ClientAuthCert;
  j["EchKey"] = EchKey;
  j["RealityConfig"] = ToJson(RealityConfig);
  j["mux-option"] = ToJson(MuxOption);
  return j;
}
std::string VmessServer::String() const { return dumpOrEmpty(ToJSON()); }

Json TuicServer::ToJSON() const {
  Json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  omitEmpty(j, "token", Token);
  // Same rule as omitEmpty, written out. The map becomes an object with its names in sorted order,
  // so the order in which users were added does not show in the text.
  if (!Users.empty()) j["users"] = Users;
  j["certificate"] = Certificate;
  j["private-key"] = PrivateKey;
  omitEmpty(j, "client-auth-type", ClientAuthType);
  omitEmpty(j, "client-auth-cert", ClientAuthCert);
  j["ech-key"] = EchKey;
  omitEmpty(j, "congestion-controller", CongestionController);
  omitEmpty(j, "max-idle-time", MaxIdleTime);
  omitEmpty(j, "authentication-timeout", AuthenticationTimeout);
  omitEmpty(j, "alpn", ALPN);
  omitEmpty(j, "max-udp-relay-packet-size", MaxUdpRelayPacketSize);
  omitEmpty(j, "max-datagram-frame-size", MaxDatagramFrameSize);
  omitEmpty(j, "cwnd", CWND);
  omitEmpty(j, "bbr-profile", BBRProfile);
  j["mux-option"] = ToJson(MuxOption);
  return j;
}
std::string TuicServer::String() const { return dumpOrEmpty(ToJSON()); }

}  // namespace lunvo::listener::config
