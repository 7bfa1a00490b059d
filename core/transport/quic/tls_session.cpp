/*
 * Sets up the GnuTLS sessions that QUIC handshakes run on and reads back what they settled.
 * NewServerTls builds once what server sessions share (credentials, ticket key, record of hellos
 * seen), and NewServerSession attaches it to one connection's session, so it has to outlive those
 * sessions; NewClientSession makes credentials per call. Both store the connection's connRef in
 * the session, and through it VerifyServer and TicketHook find their ConnImpl. A callback can
 * return no more than a GnuTLS code, so VerifyServer leaves the real error in verifyError.
 */
#include "transport/quic/tls_session.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "common/base/clock.h"
#include "component/tls/cert_pool.h"
#include "component/tlsclient/verify.h"
#include "transport/quic/conn_impl.h"
#include "transport/quic/ticket.h"

namespace lunvo::transport::quic {
namespace {

// QUIC needs TLS 1.3 only, and no middlebox-compatibility records.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The session pointer is an ngtcp2_crypto_conn_ref, the type ngtcp2's own GnuTLS callbacks expect
// there, and not the ConnImpl itself. Null until the session pointer is set.
ConnImpl* Owner(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<ConnImpl*>(ref->user_data) : nullptr;
}

Error GnutlsError(const char* what, int rv) {
  return Error::New(fmt::format("quic: {}: {}", what, gnutls_strerror(rv)));
}

Result<void> SetAlpn(gnutls_session_t s, const std::vector<std::string>& protos, unsigned flags) {
  // Without protocols ALPN stays off altogether, whatever the flags say.
  if (protos.empty()) return {};
  std::vector<gnutls_datum_t> d;
  for (auto& p : protos) {
    d.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                               static_cast<unsigned>(p.size())});
  }
  int rv = gnutls_alpn_set_protocols(s, d.data(), static_cast<unsigned>(d.size()), flags);
  if (rv != 0) return Fail(GnutlsError("ALPN", rv));
  return {};
}

// Runs during the handshake once the server's certificate arrived: the chain and name are
// checked as the engine's TLS client checks them, then the settings' own hook runs.
int VerifyServer(gnutls_session_t s) {
  ConnImpl* c = Owner(s);
  // With no connection there is no config to check against, so the certificate is refused.
  if (!c) return GNUTLS_E_CERTIFICATE_ERROR;
  std::vector<std::string> presented = PeerCertificates(s);
  const auto& cfg = c->tls;
  component::tls::ConnectionState state;
  state.Version = component::tls::VersionTLS13;
  state.ServerName = cfg.ServerName;
  state.PeerCertificates = presented;
  // InsecureSkipVerify skips the chain and name checks and leaves VerifiedChains empty, but
  // VerifyConnection below still runs and can refuse the server.
  if (!cfg.InsecureSkipVerify) {
    if (presented.empty()) {
      c->verifyError = Error::New("tls: server presented no certificate");
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // A clock set in the config decides the time certificates are judged at.
    WallTime now = cfg.Time ? cfg.Time() : ProcessClock().Wall();
    auto roots = component::tls::TrustedRoots(cfg);
    auto chain = component::tlsclient::VerifyChain(presented, cfg.ServerName, now, roots.get());
    if (!chain) {
      c->verifyError = chain.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    state.VerifiedChains.push_back(std::move(*chain));
  }
  if (cfg.VerifyConnection) {
    if (auto r = cfg.VerifyConnection(state); !r) {
      c->verifyError = r.error();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
  }
  return 0;
}

// Runs on the server once a client's certificate arrived, when the settings check client
// certificates: the chain must lead to one of the client CAs and suit client authentication.
// A client that sent none is left to the request level (asked only, or required).
int VerifyClient(gnutls_session_t s) {
  unsigned n = 0;
  if (!gnutls_certificate_get_peers(s, &n) || n == 0) return 0;
  gnutls_typed_vdata_st purpose{};
  // The key purpose makes a certificate issued for servers alone fail, even when its chain leads
  // to a client CA.
  purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
  purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
  unsigned status = 0;
  // A return of 0 says just that the check ran; the verdict is in status, so both have to be 0.
  if (gnutls_certificate_verify_peers(s, &purpose, 1, &status) != 0 || status != 0) return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

// Before GnuTLS reads a NewSessionTicket, the hook sees the whole message and notes whether it
// allows early data (GnuTLS keeps no trace of that); after, the ticket is stored with the note.
int TicketHook(gnutls_session_t s, unsigned, unsigned when, unsigned, const gnutls_datum_t* msg) {
  ConnImpl* c = Owner(s);
  if (!c) return 0;
  // Called twice per ticket; ticketEarlyData carries the note from the first call to the second.
  if (when == GNUTLS_HOOK_PRE) {
    std::optional<uint32_t> maxEarly;
    if (msg && msg->data) maxEarly = TicketMaxEarlyData(std::span<const uint8_t>(msg->data, msg->size));
    // A malformed body and an allowance of 0 both count as no early data.
    c->ticketEarlyData = maxEarly && *maxEarly > 0;
    return 0;
  }
  c->onTicket(c->ticketEarlyData);
  return 0;
}

// Early data is taken only from a ClientHello of a ticket issued within this window of its
// expected arrival, and each such hello once (GnuTLS's recording of hellos).
constexpr unsigned kAntiReplayWindowMs = 10'000;

// GnuTLS calls this with a key for a hello that offers early data; ptr is the ServerTls that
// NewServerTls registered. Any answer but 0 makes GnuTLS refuse the early data, while the
// handshake goes on without it. A full store gives the same answer as a repeated hello.
int AddSeenHello(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto* st = static_cast<ServerTls*>(ptr);
  std::string k(reinterpret_cast<const char*>(key->data), key->size);
  return st->seenHellos.Add(std::move(k), expires, time(nullptr)) ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
}

// PEM lets a whole chain be joined into one buffer for a single GnuTLS call. An encoding failure
// gives an empty string.
std::string Pem(const char* label, const std::string& der) {
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
  gnutls_datum_t out{};
  if (gnutls_pem_base64_encode2(label, &in, &out) != 0) return {};
  std::string s(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return s;
}

}  // namespace

bool SeenHellos::Add(std::string key, time_t expires, time_t now) {
  // One lock spans lookup and insertion, so two copies of a hello arriving together can't both be
  // added.
  std::lock_guard lk(mu_);
  if (auto it = seen_.find(key); it != seen_.end()) {
    // The expiry second still counts as live: an entry expiring at 100 refuses its key when now is
    // 100 and is replaced when now is 101.
    if (it->second >= now) return false;
    seen_.erase(it);
  }
  // Expired entries are swept when the store is full and not before, so an ordinary Add doesn't
  // walk the whole table.
  if (seen_.size() >= kMaxEntries) std::erase_if(seen_, [now](const auto& e) { return e.second < now; });
  // Full of live entries: the new hello is refused, because evicting a live one would let that one
  // be replayed.
  if (seen_.size() >= kMaxEntries) return false;
  seen_.emplace(std::move(key), expires);
  return true;
}

size_t SeenHellos::Size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

// Members are checked one by one, since NewServerTls can fail midway and drop a partly filled
// object.
ServerTls::~ServerTls() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (ticketKey.data) gnutls_free(ticketKey.data);
  if (antiReplay) gnutls_anti_replay_deinit(antiReplay);
}

// The caller owns cred from the allocation on, also when a later step fails, as nothing here frees
// it. The session is the caller's only on success. c must stay where it is while the session
// lives, because the session keeps a pointer to its connRef.
Result<gnutls_session_t> NewClientSession(ConnImpl& c, const std::string* ticket,
                                          gnutls_certificate_credentials_t& cred, bool offerEarly) {
  const auto& cfg = c.tls;
  if (cfg.ServerName.empty() && !cfg.InsecureSkipVerify) {
    return Fail("tls: either ServerName or InsecureSkipVerify must be set");
  }
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return Fail(GnutlsError("credentials", rv));
  gnutls_certificate_set_verify_function(cred, VerifyServer);
  if (cfg.GetClientCertificate) {
    component::tls::CertificateRequestInfo info;
    info.Version = component::tls::VersionTLS13;
    auto cert = cfg.GetClientCertificate(info);
    if (!cert) return Fail(cert.error());
    // A hook that gives no certificate or an empty chain isn't an error: the client just has none
    // to present.
    if (*cert && !(*cert)->Chain.empty()) {
      std::string chain;
      for (auto& d : (*cert)->Chain) chain += Pem("CERTIFICATE", d);
      std::string key = Pem("PRIVATE KEY", (*cert)->PrivateKey);
      gnutls_datum_t cd{reinterpret_cast<unsigned char*>(chain.data()), static_cast<unsigned>(chain.size())};
      gnutls_datum_t kd{reinterpret_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
      rv = gnutls_certificate_set_x509_key_mem2(cred, &cd, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0);
      // Success may be a positive index, so only negative values are errors.
      if (rv < 0) return Fail(GnutlsError("client certificate", rv));
    }
  }
  gnutls_session_t s = nullptr;
  // GnuTLS offers early data on every resumption it is allowed to: only where the caller asked.
  unsigned flags = GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
  // Early data is switched on by a gnutls_init flag, so the choice has to be made before the
  // session exists.
  if (offerEarly) flags |= GNUTLS_ENABLE_EARLY_DATA;
  rv = gnutls_init(&s, flags);
  if (rv != 0) return Fail(GnutlsError("session", rv));
  // Frees the session on the error returns below; keep is set last, when the session passes to the
  // caller.
  struct Guard {
    gnutls_session_t& s;
    bool keep = false;
    ~Guard() {
      if (!keep) gnutls_deinit(s);
    }
  } guard{s};
  rv = gnutls_priority_set_direct(s, kPriority, nullptr);
  if (rv != 0) return Fail(GnutlsError("priority", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return Fail("quic: cannot configure the TLS session");
  rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv != 0) return Fail(GnutlsError("credentials", rv));
  gnutls_session_set_ptr(s, &c.connRef);
  if (auto r = SetAlpn(s, cfg.NextProtos, 0); !r) return Fail(r.error());
  // The server name extension carries DNS names and no addresses. VerifyServer still checks the
  // certificate against an address given as ServerName.
  if (!cfg.ServerName.empty() && !IsIPLiteral(cfg.ServerName)) {
    rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, cfg.ServerName.data(), cfg.ServerName.size());
    if (rv != 0) return Fail(GnutlsError("server name", rv));
  }
  if (!cfg.SessionTicketsDisabled) {
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_BOTH, TicketHook);
    // Has to happen before the handshake starts. The result is ignored because stale or unreadable
    // data just means a full handshake.
    if (ticket && !ticket->empty()) (void)gnutls_session_set_data(s, ticket->data(), ticket->size());
  }
  guard.keep = true;
  return s;
}

Result<std::shared_ptr<ServerTls>> NewServerTls(const component::tls::Config& tlsCfg, const Config& cfg) {
  if (tlsCfg.Certificates.empty()) return Fail("quic: the server has no certificate");
  auto st = std::make_shared<ServerTls>();
  int rv = gnutls_certificate_allocate_credentials(&st->cred);
  if (rv != 0) return Fail(GnutlsError("credentials", rv));
  for (const auto& cert : tlsCfg.Certificates) {
    std::string chain;
    for (auto& d : cert.Chain) chain += Pem("CERTIFICATE", d);
    std::string key = Pem("PRIVATE KEY", cert.PrivateKey);
    gnutls_datum_t cd{reinterpret_cast<unsigned char*>(chain.data()), static_cast<unsigned>(chain.size())};
    gnutls_datum_t kd{reinterpret_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
    rv = gnutls_certificate_set_x509_key_mem2(st->cred, &cd, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv < 0) return Fail(GnutlsError("certificate", rv));
  }
  using component::tls::ClientAuthType;
  // REQUEST lets a client go on without a certificate, REQUIRE doesn't; whether a certificate that
  // was sent gets checked is settled separately below.
  switch (tlsCfg.ClientAuth) {
    case ClientAuthType::NoClientCert: break;
    case ClientAuthType::RequestClientCert:
    case ClientAuthType::VerifyClientCertIfGiven: st->clientCert = GNUTLS_CERT_REQUEST; break;
    case ClientAuthType::RequireAnyClientCert:
    case ClientAuthType::RequireAndVerifyClientCert: st->clientCert = GNUTLS_CERT_REQUIRE; break;
  }
  // The other modes install no verify function, so a certificate the client sends is not checked
  // against any CA here.
  if (tlsCfg.ClientAuth == ClientAuthType::VerifyClientCertIfGiven ||
      tlsCfg.ClientAuth == ClientAuthType::RequireAndVerifyClientCert) {
    // Without a CA no client certificate could pass, so the setup fails here and not later in each
    // handshake.
    if (!tlsCfg.ClientCAs || tlsCfg.ClientCAs->Empty()) return Fail("quic: client certificates are checked but no client CA is given");
    for (const auto& der : tlsCfg.ClientCAs->DER()) {
      gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())), static_cast<unsigned>(der.size())};
      rv = gnutls_certificate_set_x509_trust_mem(st->cred, &d, GNUTLS_X509_FMT_DER);
      if (rv < 0) return Fail(GnutlsError("client CA", rv));
    }
    gnutls_certificate_set_verify_function(st->cred, VerifyClient);
  }
  // One key for all sessions built from this object lets a ticket from one connection resume on
  // another. It is generated anew for each ServerTls, so tickets don't carry over to the next.
  rv = gnutls_session_ticket_key_generate(&st->ticketKey);
  if (rv != 0) return Fail(GnutlsError("ticket key", rv));
  if (cfg.Allow0RTT) {
    rv = gnutls_anti_replay_init(&st->antiReplay);
    if (rv != 0) return Fail(GnutlsError("anti-replay", rv));
    gnutls_anti_replay_set_window(st->antiReplay, kAntiReplayWindowMs);
    // A bare pointer to the object that owns antiReplay; the destructor releases antiReplay, so
    // the pointer doesn't outlast its target.
    gnutls_anti_replay_set_ptr(st->antiReplay, st.get());
    gnutls_anti_replay_set_add_function(st->antiReplay, AddSeenHello);
  }
  st->protos = tlsCfg.NextProtos;
  return st;
}

Result<gnutls_session_t> NewServerSession(ConnImpl& c, ServerTls& stls) {
  gnutls_session_t s = nullptr;
  // QUIC doesn't use TLS's EndOfEarlyData message, so GnuTLS must neither send nor await it.
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA;
  if (c.cfg.Allow0RTT) flags |= GNUTLS_ENABLE_EARLY_DATA;
  int rv = gnutls_init(&s, flags);
  if (rv != 0) return Fail(GnutlsError("session", rv));
  struct Guard {
    gnutls_session_t& s;
    bool keep = false;
    ~Guard() {
      if (!keep) gnutls_deinit(s);
    }
  } guard{s};
  rv = gnutls_priority_set_direct(s, kPriority, nullptr);
  if (rv != 0) return Fail(GnutlsError("priority", rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return Fail("quic: cannot configure the TLS session");
  rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, stls.cred);
  if (rv != 0) return Fail(GnutlsError("credentials", rv));
  // The session borrows the shared ticket key, which has to match the one that sealed a ticket for
  // resumption to work.
  rv = gnutls_session_ticket_enable_server(s, &stls.ticketKey);
  if (rv != 0) return Fail(GnutlsError("tickets", rv));
  if (c.cfg.Allow0RTT && stls.antiReplay) {
    gnutls_anti_replay_enable(s, stls.antiReplay);
    // The one value QUIC allows in a ticket that permits early data; the real amount is bounded by
    // QUIC's own flow control.
    gnutls_record_set_max_early_data_size(s, 0xffffffffu);
  }
  // MANDATORY fails the handshake when client and server have no protocol in common, where
  // otherwise it would go on without one.
  if (auto r = SetAlpn(s, stls.protos, GNUTLS_ALPN_MANDATORY); !r) return Fail(r.error());
  if (stls.clientCert != GNUTLS_CERT_IGNORE) gnutls_certificate_server_set_request(s, stls.clientCert);
  gnutls_session_set_ptr(s, &c.connRef);
  guard.keep = true;
  return s;
}

std::string SelectedProtocol(gnutls_session_t s) {
  gnutls_datum_t d{};
  // Empty when there is no session or no protocol was agreed. The name belongs to the session, so
  // it is copied and not freed.
  if (!s || gnutls_alpn_get_selected_protocol(s, &d) != 0) return {};
  return std::string(reinterpret_cast<char*>(d.data), d.size);
}

std::string SessionServerName(gnutls_session_t s) {
  if (!s) return {};
  char name[256];
  size_t len = sizeof(name);
  unsigned type = 0;
  // A name that doesn't fit the buffer, one of another type and a missing one all give an empty
  // string.
  if (gnutls_server_name_get(s, name, &len, &type, 0) != 0 || type != GNUTLS_NAME_DNS) return {};
  // len may count a closing zero byte, so the name is cut at the first one.
  return std::string(name, strnlen(name, len));
}

std::vector<std::string> PeerCertificates(gnutls_session_t s) {
  std::vector<std::string> out;
  if (!s) return out;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  // The list belongs to the session, so the DER bytes are copied out; it is null when the peer
  // sent no certificate, which gives an empty result.
  for (unsigned i = 0; certs && i < n; ++i) out.emplace_back(reinterpret_cast<char*>(certs[i].data), certs[i].size);
  return out;
}

// Serializes the session in the form NewClientSession takes as its ticket. Unlike the readers
// above it doesn't accept a null session.
std::string SessionData(gnutls_session_t s) {
  gnutls_datum_t d{};
  if (gnutls_session_get_data2(s, &d) != 0) return {};
  std::string out(reinterpret_cast<char*>(d.data), d.size);
  // GnuTLS allocated this buffer for the caller, so it is freed once copied.
  gnutls_free(d.data);
  return out;
}

// Both ends derive the same bytes only when label, context and length all agree.
Result<std::vector<std::byte>> ExportKeyingMaterial(gnutls_session_t s, const std::string& label,
                                                    const std::vector<std::byte>& context, size_t length) {
  std::vector<std::byte> out(length);
  int rv = gnutls_prf_rfc5705(s, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length,
                              reinterpret_cast<char*>(out.data()));
  if (rv != 0) return Fail(GnutlsError("keying material", rv));
  return out;
}

}  // namespace lunvo::transport::quic
