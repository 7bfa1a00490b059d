#pragma once
// ConnContext: an accepted TCP connection as the dispatcher carries it, with a random
// identifier, its Metadata and the connection wrapped for peeking.

#include <memory>

#include "common/utils/uuid.h"
#include "constant/forward.h"
#include "constant/metadata.h"

namespace lunvo::constant {

class ConnContext {
public:
  virtual ~ConnContext() = default;
  // A random version-4 identifier, fixed for the context's life.
  virtual const common::utils::UUID& ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
  // The accepted connection, readable ahead with Peek; owned by the context.
  virtual common::net::BufferedConn& Conn() const = 0;
};
using ConnContextPtr = std::unique_ptr<ConnContext>;

}  // namespace lunvo::constant
