#pragma once
// The record the dispatcher carries each accepted TCP connection in: a random identifier, the
// connection's Metadata and the connection wrapped for peeking (sniffers look at the first
// bytes and leave them to be read).

#include <memory>

#include "common/base/netconn.h"
#include "common/net/buffered_conn.h"
#include "common/utils/uuid.h"
#include "constant/conn_context.h"
#include "constant/metadata.h"

namespace lunvo::context {

class ConnContext final : public constant::ConnContext {
public:
  ConnContext(NetConnPtr&& conn, constant::MetadataPtr metadata);

  const common::utils::UUID& ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }
  common::net::BufferedConn& Conn() const override { return *conn_; }

private:
  common::utils::UUID id_;
  constant::MetadataPtr metadata_;
  common::net::BufferedConnPtr conn_;
};

// A context with a fresh version-4 identifier; conn is wrapped by NewBufferedConn (a
// connection that already is a BufferedConn is kept as it is, with what it has read ahead).
std::unique_ptr<ConnContext> NewConnContext(NetConnPtr&& conn, constant::MetadataPtr metadata);

}  // namespace lunvo::context
