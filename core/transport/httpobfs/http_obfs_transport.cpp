#include "transport/httpobfs/http_obfs_transport.h"

#include "transport/registry/registry.h"
#include "transport/httpobfs/http_obfs.h"

namespace lunvo::transport::httpobfs {

namespace {
// The dressing starts with the first write: nothing to wait for here.
Task<Result<NetConnPtr>> wrapHttpObfs(Context, NetConnPtr conn, HTTPConfig cfg) {
  co_return NetConnPtr(std::make_unique<HttpObfsConn>(std::move(conn), std::move(cfg)));
}
}  // namespace

bool RegisterHTTPObfsClientTransport() {
  return RegisterClientTransport("http", {.Wrap = TypedClientWrap<HTTPConfig>("http", &wrapHttpObfs)});
}

}  // namespace lunvo::transport::httpobfs
