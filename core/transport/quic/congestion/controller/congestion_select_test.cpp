#include "transport/quic/congestion/controller/congestion_select.h"

#include <gtest/gtest.h>

#include "transport/quic/congestion/v1/bbr_sender.h"
#include "transport/quic/congestion/v1/cubic_sender.h"
#include "transport/quic/congestion/v2/bbr_sender.h"

namespace lunvo::transport::quic::congestion::controller {
namespace {

enum class Kind { None, Cubic, Reno, BbrV2, BbrV1 };

Kind KindOf(CongestionControl* cc) {
  if (cc == nullptr) return Kind::None;
  if (dynamic_cast<v2::BbrSender*>(cc) != nullptr) return Kind::BbrV2;
  if (dynamic_cast<v1::BbrSender*>(cc) != nullptr) return Kind::BbrV1;
  if (dynamic_cast<v1::CubicSender*>(cc) != nullptr) return Kind::Cubic;
  ADD_FAILURE() << "unexpected controller type";
  return Kind::None;
}

// Tells the two modes of the loss-based sender apart by their growth in congestion avoidance:
// after a cut, CUBIC's first ack already grows the window (by the cubic curve / Reno-friendly
// estimate), Reno's does not (it waits for a window of acks).
Kind CubicOrReno(CongestionControl& cc) {
  MonoTime t{1'000'000'000};
  for (PacketNumber pn = 0; pn < 40; ++pn) cc.OnPacketSent(t, (pn + 1) * 1280, pn, 1280, true);
  cc.OnCongestionEvent(0, 1280, 40 * 1280);
  ByteCount w = cc.GetCongestionWindow();
  cc.OnPacketSent(t, w, 40, 1280, true);
  cc.OnPacketAcked(40, 1280, w, t + std::chrono::seconds(5));
  return cc.GetCongestionWindow() > w ? Kind::Cubic : Kind::Reno;
}

struct SelectCase {
  const char* name;
  std::string_view controller;
  int64_t cwnd;
  uint16_t p;
  Kind want;
  ByteCount wantWindow;
};

class SelectTable : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectTable, Row) {
  const auto& c = GetParam();
  auto cc = NewCongestionController(c.controller, c.cwnd, "standard", c.p);
  Kind kind = KindOf(cc.get());
  ASSERT_EQ(kind == Kind::None, c.want == Kind::None);
  if (c.want == Kind::None) return;
  EXPECT_EQ(cc->GetCongestionWindow(), c.wantWindow);
  if (kind == Kind::Cubic) kind = CubicOrReno(*cc);
  EXPECT_EQ(kind, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectTable,
    ::testing::Values(SelectCase{"CubicIgnoresCwnd", "cubic", 100, 1280, Kind::Cubic, 32 * 1280},
                      SelectCase{"CubicUsesP", "cubic", 0, 1400, Kind::Cubic, 32 * 1400},
                      SelectCase{"NewReno", "new_reno", 7, 1280, Kind::Reno, 32 * 1280},
                      SelectCase{"BbrZeroCwndIs32", "bbr", 0, 1350, Kind::BbrV2, 32 * 1350},
                      SelectCase{"BbrCwnd", "bbr", 10, 1280, Kind::BbrV2, 10 * 1280},
                      SelectCase{"BbrV2Alias", "bbr_ulvi_v2", 16, 1300, Kind::BbrV2, 16 * 1300},
                      SelectCase{"BbrV1FixedPacket", "bbr_ulvi_v1", 10, 1400, Kind::BbrV1, 12'800},
                      SelectCase{"BbrV1Default", "bbr_ulvi_v1", 0, 1200, Kind::BbrV1, 32 * 1280},
                      // Windows from the configuration are held to 1..20,000 packets.
                      SelectCase{"NegativeCwndIsOnePacket", "bbr", -5, 1280, Kind::BbrV2, 1280},
                      SelectCase{"HugeCwndIsCapped", "bbr", int64_t{1} << 50, 1280, Kind::BbrV2, 20000 * 1280},
                      SelectCase{"Upper", "BBR", 0, 1280, Kind::None, 0},
                      SelectCase{"Capitalised", "Cubic", 0, 1280, Kind::None, 0},
                      SelectCase{"TrailingSpace", "bbr ", 0, 1280, Kind::None, 0},
                      SelectCase{"Empty", "", 0, 1280, Kind::None, 0},
                      SelectCase{"Brutal", "brutal", 0, 1280, Kind::None, 0},
                      SelectCase{"Reno", "reno", 0, 1280, Kind::None, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelectCongestionController, ProfileReachesTheProfileSender) {
  auto cc = NewCongestionController("bbr", 0, "aggressive", 1280);
  auto* bbr = dynamic_cast<v2::BbrSender*>(cc.get());
  ASSERT_NE(bbr, nullptr);
  EXPECT_EQ(bbr->Profile(), "aggressive");
  EXPECT_DOUBLE_EQ(bbr->HighGain(), 3.0);
  EXPECT_EQ(bbr->MaxCongestionWindow(), 20000 * 1280);
}

TEST(SelectCongestionController, EffectiveCwnd) {
  EXPECT_EQ(EffectiveCwndPackets(0), 32);
  EXPECT_EQ(EffectiveCwndPackets(-1), 1);
  EXPECT_EQ(EffectiveCwndPackets(1), 1);
  EXPECT_EQ(EffectiveCwndPackets(20000), 20000);
  EXPECT_EQ(EffectiveCwndPackets(20001), 20000);
}

}  // namespace
}  // namespace lunvo::transport::quic::congestion::controller
