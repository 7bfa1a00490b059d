/*
 * Checks that PacingRate divides before it scales (8,000,007 / 8 truncates to 1,000,000, then 5/4
 * gives 1,250,000) and leaves an unlimited estimate unknown.
 */
#include "transport/quic/congestion/v1/units.h"

#include <gtest/gtest.h>

namespace lunvo::transport::quic::congestion::v1 {
namespace {

TEST(PacingRate, OneAndAQuarterOfTheEstimateInBytes) {
  EXPECT_EQ(PacingRate(8'000'000), 1'250'000u);
  EXPECT_EQ(PacingRate(8'000'007), 1'250'000u);  // divided by 8 first, truncated
  EXPECT_EQ(PacingRate(kInfiniteBandwidth), std::nullopt);
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::v1
