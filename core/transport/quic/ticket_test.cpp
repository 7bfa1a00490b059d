// The early-data allowance read from NewSessionTicket bodies, as TLS 1.3 lays them out.

#include "transport/quic/ticket.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::transport::quic {
namespace {

// lifetime, age_add, a 1-byte nonce, a 3-byte ticket, then the extensions block given.
std::vector<uint8_t> Ticket(std::vector<uint8_t> extensions) {
  // The lifetime 0x1c20 is 7200 seconds. The 1 before 0xaa and the 0, 3 before the ticket are
  // lengths and must change with the bytes they count.
  std::vector<uint8_t> b = {0, 0, 0x1c, 0x20, 1, 2, 3, 4, 1, 0xaa, 0, 3, 't', 'k', 't'};
  // The block's length in two bytes, high byte first: eight bytes of extensions give 0, 8.
  b.push_back(uint8_t(extensions.size() >> 8));
  b.push_back(uint8_t(extensions.size()));
  b.insert(b.end(), extensions.begin(), extensions.end());
  return b;
}

// In maxEarly, 0 means a well-formed ticket without early data and nullopt a malformed body. The
// name becomes part of the gtest name, so it has to be unique and made of letters and digits.
struct TicketCase {
  std::string name;
  std::vector<uint8_t> body;
  std::optional<uint32_t> maxEarly;
};
class TicketMaxEarlyDataTest : public ::testing::TestWithParam<TicketCase> {};

TEST_P(TicketMaxEarlyDataTest, MatchesTable) {
  const auto& c = GetParam();
  EXPECT_EQ(TicketMaxEarlyData(c.body), c.maxEarly);
}

// The malformed rows each break one length: three bytes where four are read, an extension claiming
// 9 bytes with 4 left, a ticket of length 0, a nonce claiming 8 bytes with 2 left.
INSTANTIATE_TEST_SUITE_P(
    Tls13, TicketMaxEarlyDataTest,
    ::testing::Values(
        TicketCase{"NoExtensions", Ticket({}), 0u},
        TicketCase{"QuicEarlyData", Ticket({0, 42, 0, 4, 0xff, 0xff, 0xff, 0xff}), 0xffffffffu},
        TicketCase{"EarlyDataAfterAnUnknownExtension", Ticket({0x7a, 0x7a, 0, 1, 0, 0, 42, 0, 4, 0, 0, 0x40, 0}), 16384u},
        TicketCase{"OnlyAnUnknownExtension", Ticket({0x7a, 0x7a, 0, 0}), 0u},
        TicketCase{"EarlyDataOfThreeBytes", Ticket({0, 42, 0, 3, 0, 0, 1}), std::nullopt},
        TicketCase{"ExtensionPastTheBlock", Ticket({0, 42, 0, 9, 0, 0, 0, 1}), std::nullopt},
        TicketCase{"EmptyTicket", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0}, std::nullopt},
        TicketCase{"TruncatedInTheNonce", {0, 0, 0, 1, 0, 0, 0, 1, 8, 1, 2}, std::nullopt},
        TicketCase{"BytesAfterTheExtensions", [] {
                     auto b = Ticket({});
                     // One byte past an extensions block of length 0, so that only the check for
                     // leftover bytes can reject it.
                     b.push_back(0);
                     return b;
                   }(), std::nullopt},
        TicketCase{"Empty", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvo::transport::quic
