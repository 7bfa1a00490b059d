#include "transport/quic/congestion/controller/set_congestion.h"

#include "log/log.h"
#include "transport/quic/congestion/controller/congestion_select.h"

namespace lunvo::transport::quic::congestion::controller {

Task<Result<void>> SetCongestionController(quic::ConnectionPtr conn, std::unique_ptr<CongestionControl> cc) {
  if (!conn) co_return Fail("tuic: no connection to set a congestion controller on");
  if (!cc) co_return Fail("tuic: no congestion controller");
  co_return co_await conn->SetCongestionControl(std::move(cc));
}

Task<Result<void>> SetCongestionController(quic::ConnectionPtr conn, CongestionFactory make) {
  std::unique_ptr<CongestionControl> cc;
  if (make) cc = make();
  co_return co_await SetCongestionController(std::move(conn), std::move(cc));
}

Task<void> SetCongestionController(quic::ConnectionPtr conn, std::string name, int64_t cwnd, std::string bbrProfile) {
  if (!conn) co_return;
  // The controllers count in the connection's own packet unit.
  auto cc = NewCongestionController(name, cwnd, bbrProfile, conn->InitialPacketSize());
  if (!cc) co_return;
  if (auto r = co_await conn->SetCongestionControl(std::move(cc)); !r) {
    log::Debugln("[QUIC] congestion controller {} not installed: {}", name, r.error().message());
  }
}

}  // namespace lunvo::transport::quic::congestion::controller
