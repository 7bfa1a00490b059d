#pragma once
// Puts one of the engine's congestion controllers in charge of a live QUIC connection: a built
// one, one a factory makes, or the one a configured name chooses.

#include <functional>
#include <memory>
#include <string>

#include "transport/quic/congestion.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::quic::congestion::controller {

using CongestionFactory = std::function<std::unique_ptr<CongestionControl>()>;

// Installs cc on the connection (on the connection's executor); a controller installed before
// is replaced. Fails when cc is empty or the connection has ended.
Task<Result<void>> SetCongestionController(quic::ConnectionPtr conn, std::unique_ptr<CongestionControl> cc);
// As above with a controller made by make, once, for this connection.
Task<Result<void>> SetCongestionController(quic::ConnectionPtr conn, CongestionFactory make);
// The controller "congestion-controller", "cwnd" and "bbr-profile" choose (cwnd in packets, 0
// counts as 32), counting in the connection's initial packet size (1280 bytes unless its Config
// sets another). An unknown name keeps
// the stack's own controller; so does a failed install, which is logged.
Task<void> SetCongestionController(quic::ConnectionPtr conn, std::string name, int64_t cwnd, std::string bbrProfile);

}  // namespace lunvo::transport::quic::congestion::controller
