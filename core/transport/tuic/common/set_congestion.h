#pragma once
// Installing a named congestion controller on a QUIC connection's sender. The QUIC layer has no
// hook for our own controllers yet, so this keeps the stack's default for every name today;
// the TUIC client and server already call it where a controller belongs.

#include <string_view>

#include "transport/quic/quic.h"

namespace lunvo::transport::tuic::common {

// cwnd: the initial window in packets (0 counts as 32). An unknown name keeps the default.
void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd, std::string_view bbrProfile);

}  // namespace lunvo::transport::tuic::common
