/*
 * Checks the TCP framing at its size limits, over many ways of cutting the stream, and on a zero
 * length. Frames made by EncodeTCPFrame feed the reader, so both directions must agree.
 */
#include "transport/openvpn/framing.h"

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

TEST(OpenVPNFraming, Sizes) {
  auto max = EncodeTCPFrame(Bytes(65535, 7));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 65537u);
  EXPECT_EQ((*max)[0], 0xff);
  EXPECT_EQ((*max)[1], 0xff);
  EXPECT_EQ(EncodeTCPFrame(Bytes(65536)).error().message(), "openvpn tcp packet too large: 65536");
  EXPECT_EQ(*EncodeTCPFrame(Bytes{9}), (Bytes{0, 1, 9}));
}

TEST(OpenVPNFraming, ReaderReassemblesAnySplit) {
  Bytes stream;
  std::vector<Bytes> packets;
  for (size_t n : {1u, 300u, 2u, 1500u}) {
    packets.push_back(Bytes(n, uint8_t(n)));
    auto f = EncodeTCPFrame(packets.back());
    stream.insert(stream.end(), f->begin(), f->end());
  }
  // The stream is 1803 bytes of packets plus 8 of prefixes. Pieces of 1 split even the length
  // prefix, while 5000 delivers all four frames in a single Feed.
  for (size_t piece : {1u, 2u, 3u, 7u, 1000u, 5000u}) {
    TCPFrameReader r;
    std::vector<Bytes> got;
    for (size_t off = 0; off < stream.size(); off += piece) {
      ASSERT_FALSE(r.Feed(std::span(stream).subspan(off, std::min(piece, stream.size() - off))));
      while (auto p = r.Next()) got.push_back(std::move(*p));
    }
    EXPECT_EQ(got, packets) << piece;
  }
}

TEST(OpenVPNFraming, ZeroLengthFails) {
  TCPFrameReader r;
  // The first frame is complete and already queued when the zero length is met.
  EXPECT_EQ(r.Feed(Bytes{0, 1, 5, 0, 0}).message(), "empty openvpn tcp packet");
  EXPECT_EQ(r.Next(), Bytes{5});  // what came before stays readable
}

}  // namespace
}  // namespace lunvo::transport::openvpn
