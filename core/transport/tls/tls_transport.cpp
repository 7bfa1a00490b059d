/*
 * Offers the shared TLS client set-up as a wrapping step under the name "tls".
 */
#include "transport/tls/tls_transport.h"

#include "transport/registry/registry.h"
#include "transport/tls/tls.h"

namespace lunvo::transport::tls {

namespace {
// Holds conn and cfg by value, since StreamTLSConn only borrows them while it runs.
Task<Result<NetConnPtr>> wrapTLS(Context ctx, NetConnPtr conn, TLSConfig cfg) {
  co_return co_await StreamTLSConn(std::move(ctx), std::move(conn), cfg);
}
}  // namespace

bool RegisterTLSClientTransport() {
  return RegisterClientTransport("tls", {.Wrap = TypedClientWrap<TLSConfig>("tls", &wrapTLS)});
}

}  // namespace lunvo::transport::tls
