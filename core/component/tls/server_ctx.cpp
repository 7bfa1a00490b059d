/*
 * Turns server options into an OpenSSL context whose callbacks find their settings through the
 * context itself. NewServerContext moves the options into a heap state attached to the context as
 * ex_data, and during a handshake the certificate and ALPN callbacks fetch it back from the
 * connection. The state is filled before the context is returned and is only read after that. The
 * client-certificate policy is fixed at build time as verify flags, plus a store for the policies
 * that check the chain.
 */
#include "component/tls/server_ctx.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>

#include <fmt/format.h>

namespace lunvo::component::tls {

namespace {

struct ServerState {
  ServerOptions opts;
  std::string alpnWire;  // opts.ALPN as length-prefixed names
};

// OpenSSL calls this when a context is freed, also with null for a context that never had a state;
// deleting null does nothing.
void freeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ServerState*>(ptr); }

// The static registers one slot on first use; every context shares that index, while the value
// stored under it is per context.
int stateIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeState);
  return idx;
}

const ServerState* stateOf(SSL* ssl) {
  return static_cast<const ServerState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), stateIndex()));
}

// Installs the getter's current certificate for each handshake.
int certForHandshake(SSL* ssl, void*) {
  const ServerState* st = stateOf(ssl);
  if (!st || !st->opts.Certificate) return 0;
  auto cert = st->opts.Certificate();
  if (!cert || !*cert || (*cert)->Chain.empty()) return 0;
  const auto& chain = (*cert)->Chain;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(chain[0].data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
  const unsigned char* k = reinterpret_cast<const unsigned char*>((*cert)->PrivateKey.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>((*cert)->PrivateKey.size()));
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) {
    const unsigned char* q = reinterpret_cast<const unsigned char*>(chain[i].data());
    if (X509* x = d2i_X509(nullptr, &q, static_cast<long>(chain[i].size()))) sk_X509_push(rest, x);
  }
  // A leaf or key that didn't parse is null and makes ok 0. On success OpenSSL takes its own
  // references to leaf, key and chain, so the frees below are due on both paths.
  int ok = leaf && key && SSL_use_cert_and_key(ssl, leaf, key, rest, 1) == 1;
  X509_free(leaf);
  EVP_PKEY_free(key);
  sk_X509_pop_free(rest, X509_free);
  // Returning 0 aborts the handshake; 1 lets it go on with the certificate just set on this
  // connection.
  return ok ? 1 : 0;
}

int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  const ServerState* st = stateOf(ssl);
  if (!st || st->alpnWire.empty()) return SSL_TLSEXT_ERR_NOACK;
  unsigned char* selected = nullptr;
  // Our list goes first because SSL_select_next_proto gives the first list priority: ours "h2",
  // "http/1.1" against a client's "http/1.1", "h2" selects h2.
  const auto* ours = reinterpret_cast<const unsigned char*>(st->alpnWire.data());
  if (SSL_select_next_proto(&selected, outlen, ours, static_cast<unsigned>(st->alpnWire.size()), in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Returning 1 whatever the chain check found lets the handshake continue, so the client
// certificate is obtained without its issuer being judged.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

ClientAuth ParseClientAuth(std::string_view type, std::string_view clientAuthCert) {
  ClientAuth mode = ClientAuth::None;
  if (type == "request") mode = ClientAuth::Request;
  if (type == "require-any") mode = ClientAuth::RequireAny;
  if (type == "verify-if-given") mode = ClientAuth::VerifyIfGiven;
  if (type == "require-and-verify") mode = ClientAuth::RequireAndVerify;
  // Applies to an unrecognised word too, but never overrides a recognised policy: "request" with a
  // CA stays Request.
  if (mode == ClientAuth::None && !clientAuthCert.empty()) mode = ClientAuth::RequireAndVerify;
  return mode;
}

Result<SslCtxPtr> NewServerContext(ServerOptions opts) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    unsigned long e = ERR_get_error();
    char buf[256] = {};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return Fail(Error::New(fmt::format("tls context: {}", e ? buf : "unknown error")));
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Must come before opts is moved into the state below. OpenSSL rejects an id longer than
  // SSL_MAX_SID_CTX_LENGTH (32), so a 40-byte one is cut to its first 32 bytes.
  if (!opts.SessionIdContext.empty()) {
    SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>(opts.SessionIdContext.data()),
                                   static_cast<unsigned>(std::min<size_t>(opts.SessionIdContext.size(),
                                                                          SSL_MAX_SID_CTX_LENGTH)));
  }
  auto* st = new ServerState{std::move(opts), {}};
  SSL_CTX_set_ex_data(ctx.get(), stateIndex(), st);  // freed with the context
  for (const auto& p : st->opts.ALPN) {
    // The wire form has a single length byte, and a zero length is not valid there. "h2" and
    // "http/1.1" become \x02h2\x08http/1.1, 12 bytes.
    if (p.empty() || p.size() > 255) continue;
    st->alpnWire.push_back(static_cast<char>(p.size()));
    st->alpnWire += p;
  }
  SSL_CTX_set_cert_cb(ctx.get(), certForHandshake, nullptr);
  if (!st->alpnWire.empty()) SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);

  switch (st->opts.Auth) {
    case ClientAuth::None: SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr); break;
    // Asked for, but not checked against any authority.
    case ClientAuth::Request: SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, acceptAnyCertificate); break;
    case ClientAuth::RequireAny:
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
      break;
    case ClientAuth::VerifyIfGiven:
    case ClientAuth::RequireAndVerify: {
      // No pool: nothing is trusted, as with an empty one.
      if (st->opts.ClientCAs) {
        // set1 takes its own reference to the store, which is also why the empty one below is
        // released right after being set.
        SSL_CTX_set1_verify_cert_store(ctx.get(), st->opts.ClientCAs->Store());
      } else {
        X509_STORE* empty = X509_STORE_new();
        SSL_CTX_set1_verify_cert_store(ctx.get(), empty);
        X509_STORE_free(empty);
      }
      int mode = SSL_VERIFY_PEER;
      // Without this flag a client that sends no certificate is let in, while one that does send
      // it must still pass the check.
      if (st->opts.Auth == ClientAuth::RequireAndVerify) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(ctx.get(), mode, nullptr);
      break;
    }
  }
  return ctx;
}

}  // namespace lunvo::component::tls
