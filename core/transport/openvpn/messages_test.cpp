/*
 * Checks that control messages come out whole and in order however the stream is split, and that
 * each kind gets its meaning during the push wait.
 */
#include "transport/openvpn/messages.h"

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(OpenVPNMessages, OneAtATimeAcrossPieces) {
  using namespace std::literals;
  ControlMessageReader r;
  // The sv suffix keeps the embedded zero bytes; a plain literal would end at the first one.
  r.Feed(B("INFO,hello\0PUSH_REP"sv));
  EXPECT_EQ(r.Next(), "INFO,hello");
  EXPECT_EQ(r.Next(), std::nullopt);  // the reply is not complete yet
  r.Feed(B("LY,ifconfig 10.8.0.6 10.8.0.5\0\0AUTH_FAILED\0"sv));
  EXPECT_EQ(r.Next(), "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5");
  EXPECT_EQ(r.Next(), "AUTH_FAILED");
  EXPECT_EQ(r.Next(), std::nullopt);
}

TEST(OpenVPNMessages, PushWait) {
  EXPECT_FALSE(OnPushWaitMessage("INFO,hello").has_value());
  auto failed = OnPushWaitMessage("AUTH_FAILED,bad password");
  // The outer optional says the wait is over, the inner result whether it failed; a message passed
  // over leaves the optional empty.
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().message(), "openvpn server refused authentication: \"AUTH_FAILED,bad password\"");
  auto ok = OnPushWaitMessage("PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,peer-id 1");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->peerID, 1u);
  auto bad = OnPushWaitMessage("PUSH_REPLY,route 10.0.0.0");
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().message(), "openvpn push reply missing ifconfig address");
}

}  // namespace
}  // namespace lunvo::transport::openvpn
