#include "context/conn.h"

#include <utility>

namespace lunvo::context {

ConnContext::ConnContext(NetConnPtr&& conn, constant::MetadataPtr metadata)
    : id_(common::utils::NewUUIDV4()),
      metadata_(std::move(metadata)),
      conn_(common::net::NewBufferedConn(std::move(conn))) {}

std::unique_ptr<ConnContext> NewConnContext(NetConnPtr&& conn, constant::MetadataPtr metadata) {
  return std::make_unique<ConnContext>(std::move(conn), std::move(metadata));
}

}  // namespace lunvo::context
