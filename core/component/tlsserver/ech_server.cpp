/*
 * Reads the first flight of an accepted connection and hands it to one of two TLS servers. New
 * prepares an OpenSSL context with a custom extension for the retry answer; serve then parses the
 * hello, asks the key getter for keys and calls OpenECH, whose result picks the road. Bytes can be
 * read from the connection only once, so each road is also given what was already consumed: the
 * leftover after the hello for our own server, the whole flight for OpenSSL. Both roads share one
 * key getter through shared pointers.
 */
#include "component/tlsserver/ech_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/net/buffered_conn.h"
#include "component/tlsclient/ech_hello.h"
#include "component/tlsclient/record.h"
#include "component/tlsserver/server.h"

namespace lunvo::component::tlsserver {
namespace {

using KeysPtr = std::shared_ptr<const ECHKeysGetter>;
using OptsPtr = std::shared_ptr<const tls::ServerOptions>;

// The retry_configs answer of the OpenSSL road, owned by its context (freed with it through
// the ex_data slot, so a connection still in its handshake never outlives it).
struct RetryState {
  // Shared with ECHServer, so a context that outlives the server still has a getter to call.
  KeysPtr keys;
};

// The local static registers the slot once per process, on first use, even when several threads
// arrive together.
int retryIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        // A context that never stored a RetryState gives null here, and delete ignores null.
        delete static_cast<RetryState*>(ptr);
      });
  return index;
}

// OpenSSL asks for an EncryptedExtensions entry only when the client sent the extension: a
// hello we did not open, so the configurations it should retry with.
int addRetryConfigs(SSL* ssl, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t,
                    int*, void* arg) {
  const auto* st = static_cast<const RetryState*>(arg);
  tls::ClientHelloInfo info;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) info.ServerName = name;
  auto keys = (*st->keys)(info);
  // Returning 0 leaves the extension out and lets the handshake go on, so a failing getter costs
  // the client its retry configurations but not the connection.
  if (!keys || !*keys) return 0;
  const Bytes list = RetryConfigList(**keys);
  if (list.empty()) return 0;
  // OpenSSL reads the buffer after this function has returned, so it has to be on the heap;
  // freeRetryConfigs releases it with the matching call.
  auto* p = static_cast<unsigned char*>(OPENSSL_malloc(list.size()));
  if (!p) return 0;
  std::copy(list.begin(), list.end(), p);
  *out = p;
  *outlen = list.size();
  return 1;
}
void freeRetryConfigs(SSL*, unsigned int, unsigned int, const unsigned char* out, void*) {
  OPENSSL_free(const_cast<unsigned char*>(out));
}
int parseClientECH(SSL*, unsigned int, unsigned int, const unsigned char*, size_t, X509*, size_t, int*, void*) {
  return 1;  // the hello was inspected before OpenSSL saw it
}

// id.key borrows the pointer that key owns. Moving an Identity keeps it valid, because the
// EVP_PKEY itself stays where it is.
struct Identity {
  ServerIdentity id;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

// Called for each accepted ECH hello, so the handshake uses whatever the certificate getter
// returns at that moment.
Result<Identity> identityOf(const tls::ServerOptions& opts) {
  if (!opts.Certificate) return Fail(tlsclient::AlertError(tlsclient::kAlertInternalError, "tls: no certificate"));
  auto cert = opts.Certificate();
  if (!cert) return Fail(cert.error());
  if (!*cert || (*cert)->Chain.empty()) return Fail(tlsclient::AlertError(tlsclient::kAlertInternalError, "tls: no certificate"));
  Identity out;
  // d2i_AutoPrivateKey advances the pointer it is given, hence the separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>((*cert)->PrivateKey.data());
  out.key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>((*cert)->PrivateKey.size())));
  if (!out.key) return Fail(tlsclient::AlertError(tlsclient::kAlertInternalError, "tls: unreadable private key"));
  out.id.certificate_der = (*cert)->Chain.front();
  // Chain is not empty here, so begin() + 1 is valid; a lone leaf gives no intermediates.
  out.id.intermediates.assign((*cert)->Chain.begin() + 1, (*cert)->Chain.end());
  out.id.key = out.key.get();
  out.id.alpn = opts.ALPN;
  return out;
}

Task<Result<ServedConn>> serve(http::ServerContextPtr ctx, KeysPtr keys, OptsPtr opts, NetConnPtr conn) {
  co_await QuietCancellation();
  auto flight = co_await ReadClientHello(*conn, nullptr);
  if (!flight) {
    (void)conn->Close();
    co_return Fail(flight.error());
  }
  // A hello our parser refuses goes to OpenSSL as well, which answers it with its own alert.
  auto hello = ParseClientHello(flight->message);
  if (hello && hello->ech_sent) {
    tls::ClientHelloInfo info;
    info.ServerName = hello->server_name;
    info.SupportedProtos = hello->alpn;
    auto got = (*keys)(info);
    if (got && *got && !(*got)->empty()) {
      // Three results: an error ends the connection with its alert, false falls through to OpenSSL
      // with the outer hello, and true means hello now holds the inner one.
      auto opened = OpenECH(*hello, **got);
      if (!opened) {
        const Bytes alert = AlertRecord(opened.error());
        (void)co_await conn->Write(std::as_bytes(std::span(alert)));
        (void)conn->Close();
        co_return Fail(opened.error());
      }
      if (*opened) {
        auto identity = identityOf(*opts);
        if (!identity) {
          const Bytes alert = AlertRecord(identity.error());
          (void)co_await conn->Write(std::as_bytes(std::span(alert)));
          (void)conn->Close();
          co_return Fail(identity.error());
        }
        // Copied before the call below moves hello away.
        std::string name = hello->server_name;
        // identity (and the key its id points at) lives in this frame until the handshake ends.
        auto done = co_await ServerHandshake(std::move(conn), std::move(*hello), std::move(flight->rest), identity->id);
        if (!done) co_return Fail(done.error());
        std::string protocol = NegotiatedProtocol(**done).value_or("");
        co_return ServedConn{std::move(*done), std::move(protocol), std::move(name), true};
      }
    }
  }
  std::string name = hello ? hello->server_name : std::string();
  buf::Buffer replay = buf::Buffer::Owned(flight->all.size());
  replay.Write(std::as_bytes(std::span(flight->all)));
  NetConnPtr again = common::net::NewCachedConn(std::move(conn), std::move(replay));
  auto done = co_await http::ServerHandshake(std::move(again), ctx);
  if (!done) co_return Fail(done.error());
  std::string protocol = static_cast<http::TlsConn&>(**done).NegotiatedProtocol();
  co_return ServedConn{std::move(*done), std::move(protocol), std::move(name), false};
}

}  // namespace

Result<std::shared_ptr<const ECHServer>> ECHServer::New(tls::ServerOptions opts, ECHKeysGetter keys) {
  if (opts.Auth != tls::ClientAuth::None) return Fail("client-auth is unavailable with ech-key");
  if (!keys) return Fail("ech server: no keys");
  auto ctx = http::NewTlsServerContext(opts);
  if (!ctx) return Fail(ctx.error());
  auto self = std::shared_ptr<ECHServer>(new ECHServer());
  self->keys_ = std::make_shared<const ECHKeysGetter>(std::move(keys));
  auto state = std::make_unique<RetryState>(RetryState{self->keys_});
  SSL_CTX* raw = ctx->get();
  // Stored before release(): if this fails the unique_ptr frees the state, and from then on the
  // context does, also on the error return below.
  if (SSL_CTX_set_ex_data(raw, retryIndex(), state.get()) != 1) return Fail("tls context: cannot keep the ECH keys");
  RetryState* arg = state.release();  // the context owns it now
  if (SSL_CTX_add_custom_ext(raw, tlsclient::kExtECH, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS,
                             addRetryConfigs, freeRetryConfigs, arg, parseClientECH, nullptr) != 1) {
    return Fail("tls context: cannot answer encrypted_client_hello");
  }
  self->ctx_ = std::move(*ctx);
  self->opts_ = std::make_shared<const tls::ServerOptions>(std::move(opts));
  return std::shared_ptr<const ECHServer>(std::move(self));
}

Task<Result<ServedConn>> ECHServer::Handshake(NetConnPtr conn) const {
  // Not a coroutine itself: the task holds what it needs, so the server may go meanwhile.
  return serve(ctx_, keys_, opts_, std::move(conn));
}

}  // namespace lunvo::component::tlsserver
