#pragma once
// Puts one of the engine's congestion controllers in charge of a live QUIC connection. Which
// controller a name selects is decided elsewhere; this takes a built controller or a factory.

#include <functional>
#include <memory>

#include "transport/quic/quic.h"
#include "transport/tuic/common/congestion.h"

namespace lunvo::transport::tuic::common {

using CongestionFactory = std::function<std::unique_ptr<CongestionControl>()>;

// Installs cc on the connection (on the connection's executor); a controller installed before
// is replaced. Fails when cc is empty or the connection has ended.
Task<Result<void>> SetCongestionController(quic::ConnectionPtr conn, std::unique_ptr<CongestionControl> cc);
// As above with a controller made by make, once, for this connection.
Task<Result<void>> SetCongestionController(quic::ConnectionPtr conn, CongestionFactory make);

}  // namespace lunvo::transport::tuic::common
