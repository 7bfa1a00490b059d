/*
 * Turns the protocol option records into JSON, builds entries from them and runs the servers
 * behind those entries. The J overloads write single values and nested records, and the ToJson
 * functions put them together on top of the base options. A constructor checks the base part,
 * wraps the record in a Config and hands both to a ServerEntry, which opens nothing until Listen
 * asks the kind's runner for a server. RegisterServerKinds ties each type text to its defaults and
 * constructor and has to run before the types can be looked up.
 */
#include "listener/inbound/server_entries.h"

#include <array>

#include "listener/inbound/registry.h"
#include "transport/mieru/pattern.h"

namespace lunvo::listener::inbound {

namespace {

// The JSON form of the option records: field names as keys in declaration order; an absent
// optional is null, so absent and empty differ; maps are written in key order, so the order of
// their entries in the configuration never matters.
Json J(const std::string& v) { return v; }
// The scalar overloads match the bool, int64_t and uint64_t fields exactly. A plain int field
// would be ambiguous between them and would not compile.
Json J(bool v) { return v; }
Json J(int64_t v) { return v; }
Json J(uint64_t v) { return v; }
Json J(const BrutalOption& b) { return Json{{"Enabled", b.Enabled}, {"Up", b.Up}, {"Down", b.Down}}; }
Json J(const MuxOption& m) { return Json{{"Padding", m.Padding}, {"Brutal", J(m.Brutal)}}; }
Json J(const ShadowTLSUser& u) { return Json{{"Name", u.Name}, {"Password", u.Password}}; }
Json J(const ShadowTLSHandshakeOptions& h) { return Json{{"Dest", h.Dest}, {"Proxy", h.Proxy}}; }
Json J(const VmessUser& u) { return Json{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}}; }
Json J(const VlessUser& u) { return Json{{"Username", u.Username}, {"UUID", u.UUID}, {"Flow", u.Flow}}; }
Json J(const TrojanUser& u) { return Json{{"Username", u.Username}, {"Password", u.Password}}; }
Json J(const TrojanSSOption& o) { return Json{{"Enabled", o.Enabled}, {"Method", o.Method}, {"Password", o.Password}}; }
Json J(const SimpleObfs& o) { return Json{{"Enable", o.Enable}, {"Mode", o.Mode}}; }
Json J(const SudokuHTTPMaskOptions& o) {
  return Json{{"Disable", o.Disable}, {"Mode", o.Mode}, {"PathRoot", o.PathRoot}};
}
// Being no template, this overload wins over the optional template below, so the shared ToJson
// decides how an absent reality configuration is written.
Json J(const std::optional<RealityConfig>& r) { return ToJson(r); }
Json J(const AuthUsers& u) { return ToJson(u); }
// These must be declared before the templates. Argument-dependent lookup does not see into the
// unnamed namespace, so a template here finds only the J overloads declared above it; the optional
// ShadowTLS and KcpTun fields of shadowsocks depend on that.
Json J(const ShadowTLS& s);
Json J(const KcpTun& k);
Json J(const XHTTPConfig& x);
Json J(const Hysteria2RealmOption& r);
template <typename T>
Json J(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty list come out as [] and not as null, which is
  // kept for absent optionals.
  Json a = Json::array();
  for (const auto& x : v) a.push_back(J(x));
  return a;
}
template <typename T>
Json J(const std::map<std::string, T>& m) {
  // As with lists, an empty map comes out as {} and not as null.
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = J(v);
  return o;
}
template <typename T>
Json J(const std::optional<T>& v) {
  // For the Users of ShadowTLS this gives null when the key is absent and [] when it holds an
  // empty list. The vector template has to stay above this one for that nested call to be found.
  return v ? J(*v) : Json(nullptr);
}
Json J(const ShadowTLS& s) {
  return Json{{"Enable", s.Enable},
              {"Version", s.Version},
              {"Password", s.Password},
              {"Users", J(s.Users)},
              {"Handshake", J(s.Handshake)},
              {"HandshakeForServerName", J(s.HandshakeForServerName)},
              {"StrictMode", s.StrictMode},
              {"WildcardSNI", s.WildcardSNI}};
}
Json J(const KcpTun& k) {
  return Json{{"Enable", k.Enable},         {"Key", k.Key},
              {"Crypt", k.Crypt},           {"Mode", k.Mode},
              {"Conn", k.Conn},             {"AutoExpire", k.AutoExpire},
              {"ScavengeTTL", k.ScavengeTTL}, {"MTU", k.MTU},
              {"RateLimit", k.RateLimit},   {"SndWnd", k.SndWnd},
              {"RcvWnd", k.RcvWnd},         {"DataShard", k.DataShard},
              {"ParityShard", k.ParityShard}, {"DSCP", k.DSCP},
              {"NoComp", k.NoComp},         {"AckNodelay", k.AckNodelay},
              {"NoDelay", k.NoDelay},       {"Interval", k.Interval},
              {"Resend", k.Resend},         {"NoCongestion", k.NoCongestion},
              {"SockBuf", k.SockBuf},       {"SmuxVer", k.SmuxVer},
              {"SmuxBuf", k.SmuxBuf},       {"FrameSize", k.FrameSize},
              {"StreamBuf", k.StreamBuf},   {"KeepAlive", k.KeepAlive}};
}
}  // namespace

// Defined outside the unnamed namespace because the header offers it to other code; the J overload
// below only forwards to it.
Json XHTTPConfigJSON(const XHTTPConfig& x) {
  return Json{{"Path", x.Path},
              {"Host", x.Host},
              {"Mode", x.Mode},
              {"XPaddingBytes", x.XPaddingBytes},
              {"XPaddingObfsMode", x.XPaddingObfsMode},
              {"XPaddingKey", x.XPaddingKey},
              {"XPaddingHeader", x.XPaddingHeader},
              {"XPaddingPlacement", x.XPaddingPlacement},
              {"XPaddingMethod", x.XPaddingMethod},
              {"UplinkHTTPMethod", x.UplinkHTTPMethod},
              {"SessionPlacement", x.SessionPlacement},
              {"SessionKey", x.SessionKey},
              {"SeqPlacement", x.SeqPlacement},
              {"SeqKey", x.SeqKey},
              {"UplinkDataPlacement", x.UplinkDataPlacement},
              {"UplinkDataKey", x.UplinkDataKey},
              {"UplinkChunkSize", x.UplinkChunkSize},
              {"NoSSEHeader", x.NoSSEHeader},
              {"ScStreamUpServerSecs", x.ScStreamUpServerSecs},
              {"ScMaxBufferedPosts", x.ScMaxBufferedPosts},
              {"ScMaxEachPostBytes", x.ScMaxEachPostBytes}};
}

namespace {

Json J(const XHTTPConfig& x) { return XHTTPConfigJSON(x); }
Json J(const Hysteria2RealmOption& r) {
  return Json{{"Enable", r.Enable},         {"ServerURL", r.ServerURL},     {"Token", r.Token},
              {"RealmID", r.RealmID},       {"STUNServers", J(r.STUNServers)}, {"SNI", r.SNI},
              {"SkipCertVerify", r.SkipCertVerify}, {"Fingerprint", r.Fingerprint}, {"Certificate", r.Certificate},
              {"PrivateKey", r.PrivateKey}, {"ALPN", J(r.ALPN)},            {"Proxy", r.Proxy}};
}

// Works on locals that must be named j and o. LUNVO_J(UDP) becomes j["UDP"] = J(o.UDP), so
// renaming a field also renames its JSON key.
#define LUNVO_J(field) j[#field] = J(o.field)
// The record must have all five fields under these names. RealityConfig is left to the callers
// because several TLS records, such as AnyTLSOption, have none.
#define LUNVO_TLS_J() \
  LUNVO_J(Certificate); \
  LUNVO_J(PrivateKey);  \
  LUNVO_J(ClientAuthType); \
  LUNVO_J(ClientAuthCert); \
  LUNVO_J(EchKey)

// Taking the record as a BaseOption selects the shared ToJson. Calling ToJson(o) directly inside a
// record's own overload would pick that same overload and recurse without end.
Json base(const BaseOption& o) { return ToJson(o); }

// The common constructor body. The option must not be null, since it is dereferenced at once; an
// error in its base part is returned unchanged and no entry is made. The kind text becomes the
// entry's Kind and the name its runner is looked up by.
template <typename Option>
Result<std::shared_ptr<ServerEntry>> make(const char* kind, std::shared_ptr<Option> option) {
  auto b = Base::New(*option);
  if (!b) return Fail(b.error());
  return std::make_shared<ServerEntry>(kind, std::move(*b), std::make_shared<inbound::Config<Option>>(option));
}

}  // namespace

// Each ToJson starts from the base options and adds the record's own fields. A field added to a
// record needs a line here as well, or a change to it would not show in the JSON.
Json ToJson(const ShadowSocksOption& o) {
  Json j = base(o);
  LUNVO_J(Password);
  LUNVO_J(Cipher);
  LUNVO_J(UDP);
  LUNVO_J(MuxOption);
  LUNVO_J(ShadowTLS);
  LUNVO_J(KcpTun);
  LUNVO_J(SimpleObfs);
  return j;
}

Json ToJson(const VmessOption& o) {
  Json j = base(o);
  LUNVO_J(Users);
  LUNVO_J(WsPath);
  LUNVO_J(GrpcServiceName);
  LUNVO_TLS_J();
  LUNVO_J(RealityConfig);
  LUNVO_J(MuxOption);
  return j;
}

Json ToJson(const VlessOption& o) {
  Json j = base(o);
  LUNVO_J(Users);
  LUNVO_J(Decryption);
  LUNVO_J(WsPath);
  LUNVO_J(XHTTPConfig);
  LUNVO_J(GrpcServiceName);
  LUNVO_TLS_J();
  LUNVO_J(RealityConfig);
  LUNVO_J(MuxOption);
  return j;
}

Json ToJson(const TrojanOption& o) {
  Json j = base(o);
  LUNVO_J(Users);
  LUNVO_J(WsPath);
  LUNVO_J(GrpcServiceName);
  LUNVO_TLS_J();
  LUNVO_J(RealityConfig);
  LUNVO_J(MuxOption);
  LUNVO_J(SSOption);
  return j;
}

Json ToJson(const AnyTLSOption& o) {
  Json j = base(o);
  LUNVO_J(Users);
  LUNVO_TLS_J();
  LUNVO_J(PaddingScheme);
  return j;
}

Json ToJson(const Hysteria2Option& o) {
  Json j = base(o);
  LUNVO_J(Users);
  LUNVO_J(Obfs);
  LUNVO_J(ObfsPassword);
  LUNVO_TLS_J();
  LUNVO_J(MaxIdleTime);
  LUNVO_J(ALPN);
  LUNVO_J(Up);
  LUNVO_J(Down);
  LUNVO_J(IgnoreClientBandwidth);
  LUNVO_J(Masquerade);
  LUNVO_J(CWND);
  LUNVO_J(BBRProfile);
  LUNVO_J(UdpMTU);
  LUNVO_J(MuxOption);
  LUNVO_J(RealmOpts);
  LUNVO_J(InitialStreamReceiveWindow);
  LUNVO_J(MaxStreamReceiveWindow);
  LUNVO_J(InitialConnectionReceiveWindow);
  LUNVO_J(MaxConnectionReceiveWindow);
  return j;
}

Json ToJson(const Hysteria2RealmServerOption& o) {
  Json j = base(o);
  LUNVO_J(Token);
  LUNVO_J(MaxRealms);
  LUNVO_J(MaxRealmsPerIP);
  LUNVO_J(TrustedProxyHeader);
  LUNVO_J(RealmNamePattern);
  LUNVO_TLS_J();
  LUNVO_J(ALPN);
  return j;
}

Json ToJson(const TuicOption& o) {
  Json j = base(o);
  LUNVO_J(Token);
  LUNVO_J(Users);
  LUNVO_TLS_J();
  LUNVO_J(CongestionController);
  LUNVO_J(MaxIdleTime);
  LUNVO_J(AuthenticationTimeout);
  LUNVO_J(ALPN);
  LUNVO_J(MaxUdpRelayPacketSize);
  LUNVO_J(CWND);
  LUNVO_J(BBRProfile);
  LUNVO_J(MuxOption);
  return j;
}

Json ToJson(const TrustTunnelOption& o) {
  Json j = base(o);
  LUNVO_J(Users);
  LUNVO_TLS_J();
  LUNVO_J(Network);
  LUNVO_J(CongestionController);
  LUNVO_J(CWND);
  LUNVO_J(BBRProfile);
  return j;
}

Json ToJson(const MieruOption& o) {
  Json j = base(o);
  LUNVO_J(Transport);
  LUNVO_J(Users);
  LUNVO_J(TrafficPattern);
  LUNVO_J(UserHintIsMandatory);
  return j;
}

// The optional numbers and flags come out as null when unset, so an absent padding-min differs
// from one written as 0.
Json ToJson(const SudokuOption& o) {
  Json j = base(o);
  LUNVO_J(Key);
  LUNVO_J(AEADMethod);
  LUNVO_J(PaddingMin);
  LUNVO_J(PaddingMax);
  LUNVO_J(TableType);
  LUNVO_J(HandshakeTimeoutSecond);
  LUNVO_J(EnablePureDownlink);
  LUNVO_J(CustomTable);
  LUNVO_J(CustomTables);
  LUNVO_J(DisableHTTPMask);
  LUNVO_J(HTTPMaskMode);
  LUNVO_J(PathRoot);
  LUNVO_J(Fallback);
  LUNVO_J(HTTPMask);
  LUNVO_J(MuxOption);
  return j;
}

#undef LUNVO_J
#undef LUNVO_TLS_J

// A destructor cannot report an error, so the result of Close is dropped.
ServerEntry::~ServerEntry() { (void)Close(); }

// Two addresses come out as "a,b". The mutex is held while the server lists them, so the server
// cannot be taken away by Close in the middle of the loop.
std::string ServerEntry::Address() const {
  std::lock_guard lock(mu_);
  if (!server_) return "";
  std::string out;
  for (const auto& a : server_->AddrList()) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

// The server is moved out under the lock but closed after it is released, so a slow close does not
// block Address. Of two concurrent calls, only one gets the server and the other returns success.
Result<void> ServerEntry::Close() {
  RunningServerPtr s;
  {
    std::lock_guard lock(mu_);
    s = std::move(server_);
  }
  return s ? s->Close() : Result<void>{};
}

// The new server is started before the lock is taken and before an earlier one is closed. A failed
// start therefore returns early and leaves the server already held untouched.
Result<void> ServerEntry::Listen(constant::Tunnel& tunnel) {
  auto runner = FindServerRunner(kind_);
  if (!runner) return Failf("{} inbound server is not available in this build", kind_);
  auto started = runner(ServerStart{*config_, base_.Name(), base_.Additions(), tunnel});
  if (!started) return Fail(started.error());
  // A runner may also succeed with a null server; that gives the same error as a kind without a
  // runner, so server_ is never set to null here.
  if (!*started) return Failf("{} inbound server is not available in this build", kind_);
  RunningServerPtr old;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock means that Address and Close see either the earlier server or the
    // new one.
    old = std::exchange(server_, std::move(*started));
  }
  // The entry already serves through the new server, so an error from closing the earlier one does
  // not make Listen fail.
  if (old) (void)old->Close();
  return {};
}

// The text given to make should match the type in RegisterServerKinds, so that an entry reports
// the kind it was configured as.
Result<std::shared_ptr<ServerEntry>> NewShadowSocks(std::shared_ptr<ShadowSocksOption> o) { return make("shadowsocks", o); }
Result<std::shared_ptr<ServerEntry>> NewVmess(std::shared_ptr<VmessOption> o) { return make("vmess", o); }
Result<std::shared_ptr<ServerEntry>> NewVless(std::shared_ptr<VlessOption> o) { return make("vless", o); }
Result<std::shared_ptr<ServerEntry>> NewTrojan(std::shared_ptr<TrojanOption> o) { return make("trojan", o); }
Result<std::shared_ptr<ServerEntry>> NewAnyTLS(std::shared_ptr<AnyTLSOption> o) { return make("anytls", o); }
Result<std::shared_ptr<ServerEntry>> NewHysteria2(std::shared_ptr<Hysteria2Option> o) { return make("hysteria2", o); }
Result<std::shared_ptr<ServerEntry>> NewHysteria2RealmServer(std::shared_ptr<Hysteria2RealmServerOption> o) {
  return make("hysteria2-realm", o);
}
Result<std::shared_ptr<ServerEntry>> NewTuic(std::shared_ptr<TuicOption> o) { return make("tuic", o); }
Result<std::shared_ptr<ServerEntry>> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> o) {
  return make("trusttunnel", o);
}

// Does not go through make, because the port check needs the base after the record's own checks
// have run. Errors from Base::New are returned as they are; the later ones get the mieru prefix.
Result<std::shared_ptr<ServerEntry>> NewMieru(std::shared_ptr<MieruOption> o) {
  auto b = Base::New(*o);
  if (!b) return Fail(b.error());
  // The first failing check decides the message: transport, then users, then traffic pattern.
  auto check = [&]() -> Result<void> {
    // The comparison is exact, so "tcp" in lower case is refused.
    if (o->Transport != "TCP" && o->Transport != "UDP") return Fail("transport must be TCP or UDP");
    if (o->Users.empty()) return Fail("users is empty");
    // The map is sorted by name, so an empty name comes first: {"": "x", "a": ""} reports the
    // empty username and not the empty password.
    for (const auto& [name, password] : o->Users) {
      if (name.empty()) return Fail("username is empty");
      if (password.empty()) return Fail("password is empty");
    }
    // An empty pattern skips both decoding and validation.
    if (!o->TrafficPattern.empty()) {
      auto d = transport::mieru::DecodeTrafficPattern(o->TrafficPattern);
      // The cause is passed first, for %w, and the remaining argument fills the braces. Dumping
      // the pattern as JSON quotes and escapes it in the message.
      if (!d) return Fail(Errorf("failed to decode traffic pattern {}: %w", d.error(), Json(o->TrafficPattern).dump()));
      if (auto v = transport::mieru::ValidateTrafficPattern(*d); !v)
        return Fail(Errorf("invalid traffic pattern {}: %w", v.error(), Json(o->TrafficPattern).dump()));
    }
    return {};
  };
  // The wrapping nests: an entry without users fails with "failed to build mieru server config:
  // failed to validate mieru option: users is empty".
  auto fail = [](const Error& e) { return Fail(Errorf("failed to build mieru server config: %w", e)); };
  if (auto r = check(); !r) return fail(Errorf("failed to validate mieru option: %w", r.error()));
  // Checked last, and wrapped only once, without the validation prefix.
  if (!b->HasPorts()) return fail(Error::New("port is not set"));
  return std::make_shared<ServerEntry>("mieru", std::move(*b), std::make_shared<inbound::Config<MieruOption>>(o));
}

// Tested before the base options, so an empty key is reported even when the base part is wrong
// too.
Result<std::shared_ptr<ServerEntry>> NewSudoku(std::shared_ptr<SudokuOption> o) {
  if (o->Key.empty()) return Fail("sudoku inbound requires key");
  return make("sudoku", o);
}

bool RegisterServerKinds() {
  bool ok = true;
  // The call stands left of && on purpose: the other way round, one refused type would
  // short-circuit and leave the types after it unregistered.
  auto add = [&](std::string type, ListenerKindBuilder b) { ok = RegisterListenerKind(std::move(type), std::move(b)) && ok; };
  // The records set up here are the defaults for keys an entry leaves out. MakeListenerKind takes
  // them by value, so these locals may go away when the function returns.
  ShadowSocksOption shadowsocks;
  shadowsocks.UDP = true;
  TuicOption tuic;
  tuic.CongestionController = "bbr";
  tuic.MaxIdleTime = 15000;
  tuic.AuthenticationTimeout = 1000;
  tuic.ALPN = {"h3"};
  tuic.MaxUdpRelayPacketSize = 1500;
  Hysteria2RealmServerOption realm;
  realm.MaxRealms = 65536;
  realm.MaxRealmsPerIP = 4;
  // Matches names of 1 to 64 characters: one letter or digit, then up to 63 more that may also be
  // "_" or "-". "a-1" matches, "-a" does not.
  realm.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  realm.ALPN = {"h2", "http/1.1"};
  add("shadowsocks", MakeListenerKind(shadowsocks, &NewShadowSocks));
  // A kind registered with an empty record has no defaults beyond the member initialisers in the
  // header.
  add("vmess", MakeListenerKind(VmessOption{}, &NewVmess));
  add("vless", MakeListenerKind(VlessOption{}, &NewVless));
  add("trojan", MakeListenerKind(TrojanOption{}, &NewTrojan));
  add("anytls", MakeListenerKind(AnyTLSOption{}, &NewAnyTLS));
  add("tuic", MakeListenerKind(tuic, &NewTuic));
  add("hysteria2", MakeListenerKind(Hysteria2Option{}, &NewHysteria2));
  add("hysteria2-realm", MakeListenerKind(realm, &NewHysteria2RealmServer));
  add("trusttunnel", MakeListenerKind(TrustTunnelOption{}, &NewTrustTunnel));
  add("mieru", MakeListenerKind(MieruOption{}, &NewMieru));
  add("sudoku", MakeListenerKind(SudokuOption{}, &NewSudoku));
  return ok;
}

}  // namespace lunvo::listener::inbound
