/*
 * Carries a Config into OpenSSL and its failures back out. NewClientContext attaches a private
 * copy of the settings to the SSL_CTX, and the callbacks it installs find that copy again through
 * ContextConfig. NewClientSsl then makes a connection from such a context and sets the name to
 * check. A callback can only tell OpenSSL yes or no, so it leaves its Error on the SSL, where
 * HandshakeError looks before it reads OpenSSL's own error queue. The two ex-data slots own what
 * is stored in them and free it with their object.
 */
#include "component/tls/openssl_ctx.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace lunvo::component::tls {

namespace {

// OpenSSL calls these when the SSL_CTX or SSL is freed; a slot that was never set gives a null
// ptr, which delete accepts.
void freeConfig(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Config*>(ptr); }
void freeError(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Error*>(ptr); }

// The slot number is reserved once per process, on first use; readers and writers must both go
// through this function to reach the same slot.
int configIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConfig);
  return idx;
}

int errorIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeError);
  return idx;
}

void recordError(SSL* ssl, Error err) {
  // Setting ex data does not free the old value, so an earlier error is deleted first.
  delete static_cast<Error*>(SSL_get_ex_data(ssl, errorIndex()));
  SSL_set_ex_data(ssl, errorIndex(), new Error(std::move(err)));
}

std::string toDER(X509* x) {
  unsigned char* buf = nullptr;
  // With a null buffer i2d_X509 allocates one, which must go back through OPENSSL_free. A failed
  // encoding gives an empty string.
  const int len = i2d_X509(x, &buf);
  std::string out;
  if (len > 0) out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

std::vector<std::string> stackDER(STACK_OF(X509) * sk) {
  std::vector<std::string> out;
  for (int i = 0; sk && i < sk_X509_num(sk); ++i) out.push_back(toDER(sk_X509_value(sk, i)));
  return out;
}

// The operating system's roots (OpenSSL's default file and folder), loaded once and shared by
// every context made without RootCAs, as a pool's store is shared by the contexts made from it.
X509_STORE* systemStore() {
  // The static keeps its own reference for the life of the process, so freeing contexts does not
  // bring the count to zero.
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s) X509_STORE_set_default_paths(s);
    ERR_clear_error();  // a missing default file or folder only means fewer roots
    return s;
  }();
  return store;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Replaces OpenSSL's chain check so that it runs at the configuration's clock and then gives
// VerifyConnection the presented chain, whatever the outcome of the pin or the chain.
int verifyPeer(X509_STORE_CTX* sctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const Config* cfg = ssl ? ContextConfig(SSL_get_SSL_CTX(ssl)) : nullptr;
  if (!cfg) return 0;

  ConnectionState state;
  state.Version = static_cast<uint16_t>(SSL_version(ssl));
  state.ServerName = cfg->ServerName;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(sctx);
  state.PeerCertificates = stackDER(presented);
  if (leaf) {
    std::string leaf_der = toDER(leaf);
    // The leaf is added only when it is not already in front, so PeerCertificates starts with it
    // once and not twice.
    if (state.PeerCertificates.empty() || state.PeerCertificates.front() != leaf_der) {
      state.PeerCertificates.insert(state.PeerCertificates.begin(), std::move(leaf_der));
    }
  }

  if (!cfg->InsecureSkipVerify) {
    const WallTime now = cfg->Time ? cfg->Time() : std::chrono::system_clock::now();
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(sctx), std::chrono::system_clock::to_time_t(now));
    if (X509_verify_cert(sctx) != 1) {
      std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx));
      // Whatever OpenSSL's reason was, an empty pool is reported as such. A null RootCAs means the
      // system's roots and keeps OpenSSL's reason.
      if (cfg->RootCAs && cfg->RootCAs->Empty()) reason = "no trusted certificate authorities";
      recordError(ssl, Error::New("tls: failed to verify certificate: x509: " + reason));
      // A failed chain ends here, so VerifyConnection runs only after a good chain or, with
      // InsecureSkipVerify, with VerifiedChains empty.
      return 0;
    }
    state.VerifiedChains.push_back(stackDER(X509_STORE_CTX_get0_chain(sctx)));
  }
  if (cfg->VerifyConnection) {
    if (auto r = cfg->VerifyConnection(state); !r) {
      // The chain itself may have passed, so without this OpenSSL would hold no reason for the
      // refusal.
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      recordError(ssl, r.error());
      return 0;
    }
  }
  return 1;
}

// Asked when the server requests a certificate.
int clientCertificate(SSL* ssl, void*) {
  const Config* cfg = ContextConfig(SSL_get_SSL_CTX(ssl));
  // Returning 1 without setting a certificate lets the handshake go on with none; 0 ends it.
  if (!cfg || !cfg->GetClientCertificate || SSL_is_server(ssl)) return 1;
  CertificateRequestInfo info;
  info.Version = static_cast<uint16_t>(SSL_version(ssl));
  if (const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl)) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      unsigned char* der = nullptr;
      const int len = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
      if (len > 0) info.AcceptableCAs.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
      OPENSSL_free(der);
    }
  }
  auto got = cfg->GetClientCertificate(info);
  if (!got) {
    recordError(ssl, got.error());
    return 0;
  }
  const CertificatePtr& cert = *got;
  if (!cert || cert->Chain.empty()) return 1;
  bool ok = true;
  for (size_t i = 0; i < cert->Chain.size() && ok; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert->Chain[i].data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->Chain[i].size()));
    // Both calls take their own reference, so x is freed here in either outcome. The first entry
    // is the leaf, the others go in as its chain.
    ok = x && (i == 0 ? SSL_use_certificate(ssl, x) == 1 : SSL_add1_chain_cert(ssl, x) == 1);
    X509_free(x);
  }
  if (ok) {
    const auto* kp = reinterpret_cast<const unsigned char*>(cert->PrivateKey.data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(cert->PrivateKey.size()));
    ok = key && SSL_use_PrivateKey(ssl, key) == 1;
    EVP_PKEY_free(key);
  }
  if (!ok) {
    recordError(ssl, Error::New("tls: client certificate could not be used"));
    return 0;
  }
  return 1;
}

void keyLog(const SSL* ssl, const char* line) {
  const Config* cfg = ContextConfig(SSL_get_SSL_CTX(ssl));
  if (cfg && cfg->KeyLogWriter) cfg->KeyLogWriter(line);
}

Result<void> applyCipherSuites(SSL_CTX* ctx, const std::vector<uint16_t>& suites) {
  std::string list;
  // Walks OpenSSL's list and not suites, so the order of preference stays OpenSSL's and unknown
  // numbers drop out: {0xc02b, 0x0a0a} leaves "ECDHE-ECDSA-AES128-GCM-SHA256". Only an empty or
  // refused list is an error.
  STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; all && i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
    const auto id = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c));
    if (id >= 0x1301 && id <= 0x1305) continue;  // TLS 1.3 suites are not configurable
    if (std::find(suites.begin(), suites.end(), id) == suites.end()) continue;
    if (!list.empty()) list.push_back(':');
    list += SSL_CIPHER_get_name(c);
  }
  if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    return Fail("tls: no supported cipher suite in CipherSuites");
  }
  return {};
}

void applyCurves(SSL_CTX* ctx, const std::vector<uint16_t>& curves) {
  static const std::map<uint16_t, const char*> kGroups = {
      {23, "P-256"}, {24, "P-384"}, {25, "P-521"}, {29, "X25519"}, {30, "X448"}};
  std::string list;
  // Keeps the caller's order: {29, 23, 0x11ec} becomes "X25519:P-256". If no number is known,
  // OpenSSL's default groups stay.
  for (auto id : curves) {
    auto it = kGroups.find(id);
    if (it == kGroups.end()) continue;  // groups this stack does not offer are left out
    if (!list.empty()) list.push_back(':');
    list += it->second;
  }
  if (!list.empty()) SSL_CTX_set1_groups_list(ctx, list.c_str());
}

bool validVersion(uint16_t v) { return v == 0 || (v >= VersionTLS10 && v <= VersionTLS13); }

}  // namespace

const Config* ContextConfig(const SSL_CTX* ctx) {
  return ctx ? static_cast<const Config*>(SSL_CTX_get_ex_data(ctx, configIndex())) : nullptr;
}

Result<SslCtxPtr> NewClientContext(const Config& cfg) {
  if (!cfg.EncryptedClientHelloConfigList.empty()) {
    return Fail("tls: Encrypted Client Hello is not supported by the OpenSSL client");
  }
  if (cfg.ServerName.empty() && !cfg.InsecureSkipVerify) {
    return Fail("tls: either ServerName or InsecureSkipVerify must be set");
  }
  if (!validVersion(cfg.MinVersion) || !validVersion(cfg.MaxVersion)) return Fail("tls: unsupported version");

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: cannot make an OpenSSL context");
  // The context's copy holds the roots of this moment, which the chain check reports on.
  auto* own = new Config(cfg);
  // Asked once here. verifyPeer reads this copy, so its empty-pool message speaks of the same pool
  // whose store is installed below.
  own->RootCAs = TrustedRoots(cfg);
  own->GetRootCAs = nullptr;
  // From here the context owns the copy, so an early return below frees both.
  SSL_CTX_set_ex_data(ctx.get(), configIndex(), own);

  SSL_CTX_set_min_proto_version(ctx.get(), cfg.MinVersion ? cfg.MinVersion : VersionTLS12);
  SSL_CTX_set_max_proto_version(ctx.get(), cfg.MaxVersion);

  X509_STORE* store = own->RootCAs ? own->RootCAs->Store() : systemStore();
  if (!store) return Fail("tls: cannot make an OpenSSL trust store");
  // SSL_CTX_set_cert_store takes over one reference and drops it with the context; without this
  // extra one the shared store would be freed under its other users.
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(ctx.get(), store);
  // Any trusted certificate is an anchor, also one that is not self-signed.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  // Stays on even with InsecureSkipVerify: without it a client would carry on after verifyPeer
  // returned 0, and a refusal by VerifyConnection would have no effect.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyPeer, nullptr);
  SSL_CTX_set_cert_cb(ctx.get(), clientCertificate, nullptr);

  if (!cfg.NextProtos.empty()) {
    // Each name is preceded by its length in one byte, hence the limit of 255: {"h2", "http/1.1"}
    // takes 1 + 2 + 1 + 8 = 12 bytes.
    std::string wire;
    for (const auto& p : cfg.NextProtos) {
      if (p.empty() || p.size() > 255) return Fail("tls: invalid NextProtos value");
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return Fail("tls: invalid NextProtos value");
    }
  }
  if (!cfg.CipherSuites.empty()) {
    if (auto r = applyCipherSuites(ctx.get(), cfg.CipherSuites); !r) return Fail(r.error());
  }
  if (!cfg.CurvePreferences.empty()) applyCurves(ctx.get(), cfg.CurvePreferences);
  if (cfg.SessionTicketsDisabled) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  if (cfg.Renegotiation == RenegotiationSupport::RenegotiateNever) {
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  }
  if (cfg.KeyLogWriter) SSL_CTX_set_keylog_callback(ctx.get(), keyLog);
  return ctx;
}

Result<SslPtr> NewClientSsl(SSL_CTX* ctx) {
  const Config* cfg = ContextConfig(ctx);
  if (!cfg) return Fail("tls: context was not made from engine settings");
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return Fail("tls: cannot make an OpenSSL connection");
  if (!cfg->ServerName.empty()) {
    // The name set here is checked by X509_verify_cert inside verifyPeer, so InsecureSkipVerify
    // leaves it unchecked while SNI is still sent.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (isIPLiteral(cfg->ServerName)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, cfg->ServerName.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl.get(), cfg->ServerName.c_str());
      // Refuses certificate names such as f*.example.test; a whole-label *.example.test can still
      // match.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, cfg->ServerName.c_str(), 0);
    }
  }
  return ssl;
}

Error HandshakeError(SSL* ssl, int ret) {
  if (ssl) {
    if (auto* recorded = static_cast<Error*>(SSL_get_ex_data(ssl, errorIndex()))) {
      // The recorded error stays on ssl for later calls. Clearing the queue keeps this failure
      // from being blamed on the thread's next OpenSSL call.
      ERR_clear_error();
      return *recorded;
    }
  }
  // SSL_get_error looks at the error queue, so it must run before the loop below empties it; errno
  // is saved before later calls can change it.
  const int kind = ssl ? SSL_get_error(ssl, ret) : SSL_ERROR_SSL;
  const int saved_errno = errno;
  std::string text;
  unsigned long code = 0;
  while (unsigned long c = ERR_get_error()) {
    if (!code) code = c;  // the earliest error says what went wrong first
  }
  if (code) {
    const char* reason = ERR_reason_error_string(code);
    text = std::string("tls: ") + (reason ? reason : "handshake failure");
  } else if (kind == SSL_ERROR_ZERO_RETURN) {
    return errors::EOF_();
  } else if (kind == SSL_ERROR_SYSCALL) {
    // With no errno to report, the connection ended without a TLS close, which callers see as end
    // of file.
    if (ret == 0 || saved_errno == 0) return errors::EOF_();
    text = std::string("tls: ") + std::strerror(saved_errno);
  } else {
    text = "tls: handshake failure";
  }
  return Error::New(std::move(text));
}

}  // namespace lunvo::component::tls
