#include "transport/tuic/common/set_congestion.h"

namespace lunvo::transport::tuic::common {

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

}  // namespace lunvo::transport::tuic::common
