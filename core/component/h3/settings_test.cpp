// The HTTP/3 datagram payload and the control stream's SETTINGS frame: worked bytes, the
// errors with the codes a connection closes with, and the control stream read in pieces.
#include "component/h3/settings.h"

#include <gtest/gtest.h>

#include "component/h3/hex_testing.h"

#include "component/h3/datagram.h"
#include "component/h3/error_code.h"
#include "component/h3/varint.h"

namespace lunvo::component::h3 {
namespace {

using component::h3::testing::hex;

TEST(QuicDatagramTest, EncodesQuarterStreamIdAndContext) {
  const auto packet = hex("45 00 00 14 de ad");
  struct Case {
    uint64_t stream;
    uint64_t context;
    const char* head;
  } cases[] = {
      {0, 0, "00 00"},                  // stream 0, context 0: the worked example
      {44, 0, "0b 00"},                 // stream 44 is quarter stream id 11
      {4 * 64, 2, "40 40 02"},          // two-byte quarter stream id
      {4 * kMaxQuarterStreamId, 0, "cf ff ff ff ff ff ff ff 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    auto want = hex(c.head);
    want.insert(want.end(), packet.begin(), packet.end());
    const auto frame = EncodeQuicDatagram(c.stream, c.context, packet);
    EXPECT_EQ(frame, want);
    auto back = ParseQuicDatagram(frame);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->streamId, c.stream);
    EXPECT_EQ(back->data.contextId, c.context);
    EXPECT_EQ(std::vector<uint8_t>(back->data.payload.begin(), back->data.payload.end()), packet);
  }
}

TEST(QuicDatagramTest, RefusesBadIdsWithDatagramError) {
  std::vector<uint8_t> tooLarge;
  AppendVarint(tooLarge, kMaxQuarterStreamId + 1);
  tooLarge.push_back(0);
  const std::vector<uint8_t> cases[] = {{}, hex("40"), hex("0b"), hex("0b 40"), tooLarge};
  for (const auto& c : cases) {
    auto got = ParseQuicDatagram(c);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(H3ErrorCode(got.error()), kH3DatagramError) << got.error().message();
  }
  // A context id with nothing behind it is a valid empty payload.
  auto empty = ParseQuicDatagram(hex("0b 00"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->data.payload.empty());
}

TEST(SettingsTest, EncodesDatagramAndExtendedConnect) {
  const Setting s[] = {{kSettingsH3Datagram, 1}, {kSettingsEnableConnectProtocol, 1}, {0x276, 1}};
  EXPECT_EQ(EncodeSettingsFrame(s), hex("04 07 33 01 08 01 42 76 01"));
  EXPECT_EQ(EncodeControlStreamStart(s), hex("00 04 07 33 01 08 01 42 76 01"));
  EXPECT_EQ(EncodeSettingsFrame({}), hex("04 00"));
  auto back = ParseSettings(hex("33 01 08 01 42 76 01"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Entries(), std::vector<Setting>(std::begin(s), std::end(s)));
  EXPECT_TRUE(back->Enabled(kSettingsH3Datagram));
  EXPECT_TRUE(back->Enabled(kSettingsEnableConnectProtocol));
  EXPECT_EQ(back->Get(0x276), 1u);
  EXPECT_FALSE(back->Get(0x06).has_value());
}

TEST(SettingsTest, ReadsValuesAndUnknownIdentifiers) {
  // Non-minimal forms are accepted; a grease identifier and a zero boolean are kept as sent.
  auto got = ParseSettings(hex("40 33 00 06 44 00 5f 1f 00 21 07"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->Enabled(kSettingsH3Datagram));
  EXPECT_EQ(got->Get(kSettingsH3Datagram), 0u);
  EXPECT_EQ(got->Get(0x06), 0x400u);
  EXPECT_EQ(got->Get(0x1f1f), 0u);
  EXPECT_EQ(got->Get(0x21), 7u);
}

TEST(SettingsTest, RefusesMalformedSettings) {
  struct Case {
    const char* name;
    const char* payload;
    uint64_t code;
  } cases[] = {
      {"identifier twice", "33 01 33 01", kH3SettingsError},
      {"twice in another form", "08 01 40 08 00", kH3SettingsError},
      {"HTTP/2 identifier 0x02", "02 00", kH3SettingsError},
      {"HTTP/2 identifier 0x05", "05 40 00", kH3SettingsError},
      {"identifier 0x00", "00 00", kH3SettingsError},
      {"datagram value 2", "33 02", kH3SettingsError},
      {"extended CONNECT value 2", "08 02", kH3SettingsError},
      {"ends after an identifier", "33", kH3FrameError},
      {"ends inside a value", "33 40", kH3FrameError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSettings(hex(c.payload));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(H3ErrorCode(got.error()), c.code) << got.error().message();
  }
}

// Feeds wire in two pieces cut at every point and collects the frame types read.
std::vector<uint64_t> readControl(const std::vector<uint8_t>& wire, size_t cut, Error* err,
                                  std::optional<Settings>* peer) {
  ControlStreamReader r;
  std::vector<uint64_t> types;
  auto pump = [&] {
    for (;;) {
      auto f = r.Next();
      if (!f) {
        *err = f.error();
        return;
      }
      if (!*f) return;
      types.push_back((*f)->type);
    }
  };
  r.Feed(std::span(wire).first(cut));
  pump();
  if (!*err) {
    r.Feed(std::span(wire).subspan(cut));
    pump();
  }
  *peer = r.Peer();
  return types;
}

TEST(ControlStreamReaderTest, ReadsSettingsThenLaterFramesForEverySplit) {
  // Stream type, SETTINGS, then GOAWAY (0x07) with id 0 and a grease frame (0x21).
  const auto wire = hex("00 04 04 33 01 08 01 07 01 00 21 02 aa bb");
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    Error err;
    std::optional<Settings> peer;
    auto types = readControl(wire, cut, &err, &peer);
    ASSERT_FALSE(err) << cut << ": " << err.message();
    EXPECT_EQ(types, (std::vector<uint64_t>{kFrameSettings, 0x07, 0x21})) << cut;
    ASSERT_TRUE(peer.has_value());
    EXPECT_TRUE(peer->Enabled(kSettingsH3Datagram));
    EXPECT_TRUE(peer->Enabled(kSettingsEnableConnectProtocol));
  }
}

TEST(ControlStreamReaderTest, RefusesBadStreamsWithTheirCodes) {
  std::vector<uint8_t> longFrame = hex("00 04");
  AppendVarint(longFrame, kMaxControlFrame + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    uint64_t code;
  } cases[] = {
      {"QPACK encoder stream", hex("02 04 00"), kH3StreamCreationError},
      {"two-byte stream type", hex("40 54 04 00"), kH3StreamCreationError},
      {"GOAWAY first", hex("00 07 01 00"), kH3MissingSettings},
      {"second SETTINGS", hex("00 04 00 04 00"), kH3FrameUnexpected},
      {"DATA after SETTINGS", hex("00 04 00 00 01 aa"), kH3FrameUnexpected},
      {"HEADERS after SETTINGS", hex("00 04 00 01 01 aa"), kH3FrameUnexpected},
      {"bad setting", hex("00 04 02 33 05"), kH3SettingsError},
      {"frame over the limit", longFrame, kH3FrameError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
      Error err;
      std::optional<Settings> peer;
      readControl(c.wire, cut, &err, &peer);
      ASSERT_TRUE(err) << cut;
      EXPECT_EQ(H3ErrorCode(err), c.code) << cut << ": " << err.message();
    }
  }
  // The refusal is final: more bytes do not revive the stream.
  ControlStreamReader r;
  r.Feed(hex("00 07 01 00"));
  ASSERT_FALSE(r.Next().has_value());
  r.Feed(hex("04 00"));
  EXPECT_FALSE(r.Next().has_value());
  EXPECT_FALSE(r.Peer().has_value());
}

}  // namespace
}  // namespace lunvo::component::h3
