/*
 * Resolves a fingerprint name to a hello identity, converts the engine's TLS settings for the
 * fingerprinting client, and edits a hello once it is built. The identity from GetFingerprint and
 * the configuration from UConfig go into UClient; the two Build functions then work on that
 * connection, and must run before its handshake starts. The name table and the random pick are
 * made on first use and stay fixed for the process, while the global name can change at any time
 * under its mutex.
 */
#include "component/tls/client_fingerprint.h"

#include <map>
#include <mutex>

#include <openssl/rand.h>

#include "log/log.h"

namespace lunvo::component::tls {
namespace {

// The map is built once and never freed, so references into it stay valid even during shutdown.
// The seed of "randomized" is drawn in that same step, which is why later lookups return the same
// seed.
const std::map<std::string, ClientHelloID, std::less<>>& table() {
  static const auto* t = [] {
    tlsclient::Weights w;
    // Our randomised hello always offers TLS 1.3 and never leads with a P-256 share.
    w.TLSVersMax_TLS13 = 1;
    w.FirstKeyShare_P256 = 0;
    return new std::map<std::string, ClientHelloID, std::less<>>{
        {"chrome", {"Chrome", "133"}},
        {"firefox", {"Firefox", "120"}},
        {"safari", {"Safari", "16.0"}},
        {"ios", {"iOS", "14"}},
        {"android", {"Android", "11"}},
        {"edge", {"Edge", "85"}},
        {"360", {"360Browser", "7.5"}},
        {"qq", {"QQBrowser", "11.1"}},
        {"chrome120", {"Chrome", "120"}},
        {"firefox120", {"Firefox", "120"}},
        {"safari16", {"Safari", "16.0"}},
        {"chrome_psk", {"Chrome", "100_PSK"}},
        {"chrome_psk_shuffle", {"Chrome", "106"}},
        {"chrome_padding_psk_shuffle", {"Chrome", "114_PSK"}},
        {"chrome_pq", {"Chrome", "115_PQ"}},
        {"chrome_pq_psk", {"Chrome", "115_PQ_PSK"}},
        {"randomized", {"Randomized", "0", tlsclient::NewPRNGSeed(), w}},
    };
  }();
  return *t;
}

std::mutex& globalMu() {
  static std::mutex mu;
  return mu;
}
std::string& globalName() {
  static std::string name;
  return name;
}

uint32_t randomIntn(uint32_t n) {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v % n;
}

// The draw runs in a static initialiser: the first caller makes it, concurrent callers wait for
// it, and later calls get the same identity. The four names it can draw are all keys of table().
const ClientHelloID& randomPick() {
  static const ClientHelloID picked = [] {
    const std::string name = DrawRandomFingerprintName(randomIntn);
    log::Debugln("initial random HelloID:{}", name);
    auto it = table().find(name);
    if (it == table().end()) {
      log::Warnln("error in initial random HelloID:{}", name);
      return ClientHelloID{};
    }
    return it->second;
  }();
  return picked;
}

CertificateRequestInfo copyRequest(const CertificateRequestInfo& in) { return in; }

}  // namespace

std::string DrawRandomFingerprintName(const std::function<uint32_t(uint32_t)>& intn) {
  // The weights add up to the 12 passed to intn, so 0 to 5 gives chrome, 6 to 8 safari, 9 and 10
  // ios, and 11 firefox. For example, 7 is not below 6 and becomes 1, which is below 3: safari. A
  // new weight must change the 12 too.
  static const std::pair<const char*, uint32_t> kWeights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
  uint32_t r = intn(12);
  for (const auto& [name, weight] : kWeights) {
    if (r < weight) return name;
    r -= weight;
  }
  return "chrome";
}

void SetGlobalClientFingerprint(std::string name) {
  std::lock_guard lock(globalMu());
  globalName() = std::move(name);
}

std::string GlobalClientFingerprint() {
  std::lock_guard lock(globalMu());
  return globalName();
}

std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name) {
  std::string n(name);
  // The fallback comes before the checks below, so a global name of "none" or "random" acts just
  // as if the caller had passed it. Names match by exact case.
  if (n.empty()) n = GlobalClientFingerprint();
  if (n.empty() || n == "none") return {ClientHelloID{}, false};
  if (n == "random") {
    const ClientHelloID& id = randomPick();
    log::Debugln("use initial random HelloID:{}", id.Client);
    return {id, true};
  }
  if (auto it = table().find(n); it != table().end()) {
    log::Debugln("use specified fingerprint:{}", it->second.Client);
    return {it->second, true};
  }
  log::Warnln("wrong clientFingerprint:{}", n);
  return {ClientHelloID{}, false};
}

Certificate UCertificate(const Certificate& cert) {
  Certificate out;
  out.Chain = cert.Chain;
  out.PrivateKey = cert.PrivateKey;
  return out;
}

UConfigT UConfig(const Config& cfg) {
  UConfigT u;
  u.Time = cfg.Time;
  u.RootCAs = TrustedRoots(cfg);
  u.NextProtos = cfg.NextProtos;
  u.ServerName = cfg.ServerName;
  u.ClientAuth = cfg.ClientAuth;
  u.ClientCAs = cfg.ClientCAs;
  u.InsecureSkipVerify = cfg.InsecureSkipVerify;
  u.CipherSuites = cfg.CipherSuites;
  u.MinVersion = cfg.MinVersion;
  u.MaxVersion = cfg.MaxVersion;
  u.SessionTicketsDisabled = cfg.SessionTicketsDisabled;
  u.Renegotiation = cfg.Renegotiation;
  u.KeyLogWriter = cfg.KeyLogWriter;
  u.EncryptedClientHelloConfigList = cfg.EncryptedClientHelloConfigList;
  for (const auto& c : cfg.Certificates) u.Certificates.push_back(UCertificate(c));
  u.CurvePreferences = cfg.CurvePreferences;
  for (const auto& k : cfg.EncryptedClientHelloKeysList) {
    u.EncryptedClientHelloKeys.push_back({k.Config, k.PrivateKey, k.SendAsRetry});
  }
  // The hooks take the same records on both sides; each wrapper converts its inputs and
  // outputs field by field and calls the source's hook.
  if (cfg.GetClientCertificate) {
    // The wrapper holds its own copy of the hook, so it does not depend on cfg staying alive. An
    // error or a null certificate is passed through as it is, before anything is dereferenced.
    // Unset hooks are left unset, since a wrapper around one would look like a real hook.
    u.GetClientCertificate = [f = cfg.GetClientCertificate](const CertificateRequestInfo& info) -> Result<CertificatePtr> {
      auto got = f(copyRequest(info));
      if (!got) return got;
      if (!*got) return got;
      return std::make_shared<const Certificate>(UCertificate(**got));
    };
  }
  if (cfg.GetCertificate) {
    u.GetCertificate = [f = cfg.GetCertificate](const ClientHelloInfo& info) -> Result<CertificatePtr> {
      auto got = f(info);
      if (!got || !*got) return got;
      return std::make_shared<const Certificate>(UCertificate(**got));
    };
  }
  if (cfg.VerifyConnection) {
    u.VerifyConnection = [f = cfg.VerifyConnection](const ConnectionState& st) { return f(st); };
  }
  if (cfg.EncryptedClientHelloRejectionVerify) {
    u.EncryptedClientHelloRejectionVerify = [f = cfg.EncryptedClientHelloRejectionVerify](const ConnectionState& st) {
      return f(st);
    };
  }
  return u;
}

std::unique_ptr<tlsclient::UConn> Client(NetConnPtr&& conn, const UConfigT& cfg) {
  return std::make_unique<tlsclient::UConn>(std::move(conn), cfg);
}

std::unique_ptr<tlsclient::UConn> UClient(NetConnPtr&& conn, const UConfigT& cfg, const ClientHelloID& id) {
  return std::make_unique<tlsclient::UConn>(std::move(conn), cfg, id);
}

Result<void> BuildWebsocketHandshakeState(tlsclient::UConn& conn) {
  if (auto r = conn.BuildHandshakeState(); !r) return r;
  tlsclient::HelloState* h = conn.Hello();
  if (!h) return Fail("tls: the handshake has already started");
  // An existing ALPN extension is changed in place so that the extension order stays as the
  // identity has it; a hello without one gets it at the end.
  if (tlsclient::ExtTemplate* alpn = h->Find(tlsclient::kExtALPN)) {
    alpn->protos = {"http/1.1"};
  } else {
    h->extensions.push_back({.kind = tlsclient::ExtKind::ALPN, .code = tlsclient::kExtALPN, .protos = {"http/1.1"}});
  }
  h->Marshal();
  return {};
}

Result<void> BuildRemovedX25519MLKEM768HandshakeState(tlsclient::UConn& conn) {
  if (auto r = conn.BuildHandshakeState(); !r) return r;
  tlsclient::HelloState* h = conn.Hello();
  if (!h) return Fail("tls: the handshake has already started");
  for (auto& e : h->extensions) {
    if (e.code == tlsclient::kExtSupportedGroups || e.code == tlsclient::kExtKeyShare) {
      std::erase(e.values, tlsclient::kGroupX25519MLKEM768);
    }
  }
  // This has to follow the erasing above: it brings the held private keys into line with the key
  // shares that are left, before the hello is encoded again.
  if (auto r = h->SyncKeys(); !r) return r;
  h->Marshal();
  return {};
}

ConnectionState GetTLSConnectionState(NetConn* conn) {
  // The cast gives null for another connection type and for a null conn, and both end in the empty
  // state.
  if (auto* u = dynamic_cast<tlsclient::UConn*>(conn)) return u->ConnectionState();
  return {};
}

}  // namespace lunvo::component::tls
