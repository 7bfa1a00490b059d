#include "transport/tuic/common/set_congestion.h"

namespace lunvo::transport::tuic::common {

void SetCongestionController(quic::Connection&, std::string_view, int, std::string_view) {}

}  // namespace lunvo::transport::tuic::common
