#include "transport/openvpn/framing.h"

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

Bytes Frames(const std::vector<Bytes>& packets) {
  Bytes out;
  for (const auto& p : packets) {
    auto f = EncodeTCPFrame(p);
    out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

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

// Three packets on one stream, cut in two at every offset: inside a length, between the length
// and its body, inside a body and between frames.
TEST(OpenVPNFraming, ReaderSplitAtEveryPoint) {
  const std::vector<Bytes> packets{Bytes(1, 0xa1), Bytes(300, 0xb2), Bytes(2, 0xc3)};
  const Bytes stream = Frames(packets);
  ASSERT_EQ(stream.size(), 3u + 302u + 4u);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    TCPFrameReader r;
    std::vector<Bytes> got;
    ASSERT_FALSE(r.Feed(std::span(stream).first(cut)));
    while (auto p = r.Next()) got.push_back(std::move(*p));
    const size_t whole = cut < 3 ? 0 : cut < 305 ? 1 : cut < 309 ? 2 : 3;
    EXPECT_EQ(got.size(), whole) << cut;
    ASSERT_FALSE(r.Feed(std::span(stream).subspan(cut)));
    while (auto p = r.Next()) got.push_back(std::move(*p));
    EXPECT_EQ(got, packets) << cut;
    EXPECT_EQ(r.Partial(), 0u) << cut;
  }
}

// Packets taken one at a time while more bytes keep arriving: what was taken is dropped, what
// is unread survives every Feed, and a partial frame stays counted.
TEST(OpenVPNFraming, ReaderInterleavesFeedAndNext) {
  TCPFrameReader r;
  std::vector<Bytes> sent, got;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(Bytes(size_t(2 + i * 7 % 1500), uint8_t(i)));
    auto f = EncodeTCPFrame(sent.back());
    // Every frame arrives in two pieces, the first ending one byte into its body.
    ASSERT_FALSE(r.Feed(std::span(*f).first(3)));
    EXPECT_EQ(r.Partial(), 3u);
    ASSERT_FALSE(r.Feed(std::span(*f).subspan(3)));
    if (i % 3 == 0) {
      while (auto p = r.Next()) got.push_back(std::move(*p));
    }
  }
  while (auto p = r.Next()) got.push_back(std::move(*p));
  EXPECT_EQ(got, sent);
}

TEST(OpenVPNFraming, ZeroLengthFails) {
  TCPFrameReader r;
  EXPECT_EQ(r.Feed(Bytes{0, 1, 5, 0, 0}).message(), "empty openvpn tcp packet");
  EXPECT_EQ(r.Next(), Bytes{5});  // what came before stays readable
  EXPECT_EQ(r.Next(), std::nullopt);
  EXPECT_EQ(r.Feed(Bytes{0, 1, 6}).message(), "empty openvpn tcp packet");  // and the stream stays unusable
}

}  // namespace
}  // namespace lunvo::transport::openvpn
