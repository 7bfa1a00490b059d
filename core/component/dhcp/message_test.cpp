/*
 * Tests building and parsing on raw bytes, without sockets. BuildDiscover is checked byte by byte
 * and then by feeding its output back to ParseMessage. The parser runs through a table whose rows
 * hold a datagram, whether it should parse and, if so, the message type and servers expected from
 * it.
 */
#include "component/dhcp/message.h"

#include <gtest/gtest.h>

namespace lunvo::component::dhcp {
namespace {

using Bytes = std::vector<uint8_t>;

// A BOOTREPLY for xid with the given options area; mutate edits the finished bytes.
Bytes reply(uint32_t xid, const Bytes& options, std::function<void(Bytes&)> mutate = {}) {
  Bytes b(kFixedSize + options.size(), 0);
  b[0] = kOpReply;
  b[1] = 1;
  b[2] = 6;
  b[4] = static_cast<uint8_t>(xid >> 24);
  b[5] = static_cast<uint8_t>(xid >> 16);
  b[6] = static_cast<uint8_t>(xid >> 8);
  b[7] = static_cast<uint8_t>(xid);
  b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
  std::copy(options.begin(), options.end(), b.begin() + kFixedSize);
  // Runs last, so a row can damage anything set above, such as the cookie or the hardware length.
  // Offsets count from the start of the message, not of the options: 108 is file, 44 is sname.
  if (mutate) mutate(b);
  return b;
}

TEST(BuildDiscover, CarriesTheFieldsAServerNeeds) {
  const Bytes hw = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto b = BuildDiscover(hw, 0xA1B2C3D4);
  ASSERT_TRUE(b) << b.error().message();
  // Three bytes of message type, six of request list and the end option make 10, so without
  // padding the message would be 250 bytes long.
  ASSERT_EQ(b->size(), kMinMessageSize);
  EXPECT_EQ((*b)[0], kOpRequest);
  EXPECT_EQ((*b)[1], 1);  // Ethernet
  EXPECT_EQ((*b)[2], 6);
  EXPECT_EQ(Bytes(b->begin() + 4, b->begin() + 8), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ((*b)[10], 0x80);  // broadcast flag
  EXPECT_EQ((*b)[11], 0x00);
  EXPECT_EQ(Bytes(b->begin() + 28, b->begin() + 34), hw);
  EXPECT_EQ(Bytes(b->begin() + 236, b->begin() + 240), (Bytes{99, 130, 83, 99}));
  // Message type DISCOVER, then the parameter request list in this order, then the end.
  EXPECT_EQ(Bytes(b->begin() + 240, b->begin() + 250), (Bytes{53, 1, 1, 55, 4, 1, 3, 15, 6, 255}));
  EXPECT_TRUE(std::all_of(b->begin() + 250, b->end(), [](uint8_t x) { return x == 0; }));

  // The round trip shows that builder and parser agree on offsets and byte order; the byte checks
  // above keep a mistake shared by both from passing unseen.
  auto m = ParseMessage(*b);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Type(), MessageType::Discover);
  EXPECT_EQ(m->xid, 0xA1B2C3D4u);
  EXPECT_EQ(m->options.at(kOptionParameterRequestList), (Bytes{1, 3, 15, 6}));
}

TEST(BuildDiscover, RefusesAHardwareAddressOver16Bytes) {
  // 16 bytes fill the address field exactly, 17 do not fit.
  EXPECT_FALSE(BuildDiscover(Bytes(17, 1), 1));
  EXPECT_TRUE(BuildDiscover(Bytes(16, 1), 1));
  EXPECT_TRUE(BuildDiscover(Bytes{}, 1));  // an interface without one (a tunnel)
}

// One row of the table. type and servers are compared only if ok is true; failing rows leave them
// empty.
struct ParseCase {
  std::string_view name;
  Bytes data;
  bool ok;
  std::optional<MessageType> type;
  std::vector<std::array<uint8_t, 4>> servers;
};

class ParseMessageTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseMessageTest, MatchesTable) {
  const ParseCase& c = GetParam();
  auto m = ParseMessage(c.data);
  // The text depends on m because the check can fail both ways, and error() may be asked for only
  // when there is no value.
  ASSERT_EQ(m.has_value(), c.ok) << (m ? "parsed a message that should fail" : m.error().message());
  if (!m) return;
  EXPECT_EQ(m->Type(), c.type);
  EXPECT_EQ(m->DomainNameServers(), c.servers);
}

// Rows built with reply share this xid, but the table test doesn't compare it.
const uint32_t kXid = 0x01020304;
using A4 = std::array<uint8_t, 4>;

INSTANTIATE_TEST_SUITE_P(
    Dhcp, ParseMessageTest,
    testing::Values(
        ParseCase{"offer_two_servers", reply(kXid, {53, 1, 2, 6, 8, 10, 0, 0, 1, 10, 0, 0, 2, 255}), true,
                  MessageType::Offer, {A4{10, 0, 0, 1}, A4{10, 0, 0, 2}}},
        ParseCase{"pads_and_no_end_option", reply(kXid, {0, 0, 53, 1, 2, 0, 6, 4, 9, 9, 9, 9}), true,
                  MessageType::Offer, {A4{9, 9, 9, 9}}},
        ParseCase{"ack_is_parsed_as_ack", reply(kXid, {53, 1, 5, 6, 4, 1, 1, 1, 1, 255}), true, MessageType::Ack,
                  {A4{1, 1, 1, 1}}},
        ParseCase{"options_after_end_ignored", reply(kXid, {53, 1, 2, 255, 6, 4, 1, 1, 1, 1}), true,
                  MessageType::Offer, {}},
        ParseCase{"repeated_option_joined", reply(kXid, {53, 1, 2, 6, 4, 1, 2, 3, 4, 6, 4, 5, 6, 7, 8, 255}), true,
                  MessageType::Offer, {A4{1, 2, 3, 4}, A4{5, 6, 7, 8}}},
        // A split that only makes sense joined: 2 + 2 bytes form one address.
        ParseCase{"split_address_joined", reply(kXid, {53, 1, 2, 6, 2, 1, 2, 6, 2, 3, 4, 255}), true,
                  MessageType::Offer, {A4{1, 2, 3, 4}}},
        ParseCase{"server_option_not_multiple_of_4", reply(kXid, {53, 1, 2, 6, 5, 1, 2, 3, 4, 5, 255}), true,
                  MessageType::Offer, {}},
        ParseCase{"type_option_two_bytes", reply(kXid, {53, 2, 2, 2, 255}), true, std::nullopt, {}},
        ParseCase{"no_options", reply(kXid, {}), true, std::nullopt, {}},
        ParseCase{"overload_file_field",
                  reply(kXid, {53, 1, 2, 52, 1, 1, 255},
                        [](Bytes& b) {
                          // Option 52 with value 1 sends the parser to the file field at 108,
                          // after the main options have reached their own end option.
                          const Bytes in_file = {6, 4, 7, 7, 7, 7, 255};
                          std::copy(in_file.begin(), in_file.end(), b.begin() + 108);
                        }),
                  true, MessageType::Offer, {A4{7, 7, 7, 7}}},
        ParseCase{"overload_sname_field",
                  reply(kXid, {53, 1, 2, 52, 1, 2, 255},
                        [](Bytes& b) {
                          // Value 2 selects sname, which starts at 44.
                          const Bytes in_sname = {6, 4, 6, 6, 6, 6, 255};
                          std::copy(in_sname.begin(), in_sname.end(), b.begin() + 44);
                        }),
                  true, MessageType::Offer, {A4{6, 6, 6, 6}}},
        ParseCase{"file_field_without_overload_ignored",
                  reply(kXid, {53, 1, 2, 255},
                        [](Bytes& b) {
                          // The same bytes as in overload_file_field, but without option 52, so
                          // they must not count.
                          const Bytes in_file = {6, 4, 7, 7, 7, 7, 255};
                          std::copy(in_file.begin(), in_file.end(), b.begin() + 108);
                        }),
                  true, MessageType::Offer, {}},
        ParseCase{"overload_area_overrunning",
                  reply(kXid, {53, 1, 2, 52, 1, 1, 255}, [](Bytes& b) { b[108] = 6, b[109] = 200; }), false,
                  std::nullopt, {}},
        ParseCase{"overload_wrong_length", reply(kXid, {52, 2, 1, 1, 255}), false, std::nullopt, {}},
        ParseCase{"option_past_end", reply(kXid, {53, 1, 2, 6, 8, 10, 0, 0, 1}), false, std::nullopt, {}},
        ParseCase{"option_code_without_length", reply(kXid, {53, 1, 2, 6}), false, std::nullopt, {}},
        ParseCase{"too_short", Bytes(kFixedSize - 1, 0), false, std::nullopt, {}},
        ParseCase{"empty", Bytes{}, false, std::nullopt, {}},
        ParseCase{"bad_cookie", reply(kXid, {53, 1, 2, 255}, [](Bytes& b) { b[239] = 100; }), false, std::nullopt,
                  {}},
        ParseCase{"hardware_length_17", reply(kXid, {53, 1, 2, 255}, [](Bytes& b) { b[2] = 17; }), false,
                  std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::component::dhcp
