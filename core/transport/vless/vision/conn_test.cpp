// The Vision connection over two socket pairs: one standing for the VLESS stream, one for the
// connection below the outer TLS layer, and a stand-in outer layer holding bytes it has read.
#include "transport/vless/vision/conn.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/base/testing/testing.h"
#include "common/net/read_full.h"

namespace lunvo::transport::vless::vision {
namespace {

using namespace common::base::testing;

constexpr std::array<uint8_t, 16> kUser{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                        0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}
std::vector<std::byte> V(std::string_view s) {
  auto b = bytes(s);
  return {b.begin(), b.end()};
}
std::vector<std::byte> uuid() { return {reinterpret_cast<const std::byte*>(kUser.data()), reinterpret_cast<const std::byte*>(kUser.data()) + 16}; }

// What an outer TLS layer holds when the direct command arrives.
class HeldBytes final : public TLSLayer {
public:
  HeldBytes(NetConn* below, std::string decrypted, std::string undecrypted)
      : below_(below), dec_(std::move(decrypted)), raw_(std::move(undecrypted)) {}
  bool HandshakeComplete() const override { return true; }
  uint16_t NegotiatedVersion() const override { return 0x0304; }
  NetConn* RecordConn() const override { return below_; }
  size_t DecryptedPending() const override { return dec_.size(); }
  size_t TakeDecrypted(std::span<std::byte> out) override { return take(out, dec_); }
  size_t UndecryptedPending() const override { return raw_.size(); }
  size_t TakeUndecrypted(std::span<std::byte> out) override { return take(out, raw_); }

private:
  static size_t take(std::span<std::byte> out, std::string& s) {
    const size_t n = std::min(out.size(), s.size());
    std::memcpy(out.data(), s.data(), n);
    s.erase(0, n);
    return n;
  }
  NetConn* below_;
  std::string dec_, raw_;
};

// Hands out at most `chunk` bytes per read, so frames arrive split at every place.
class ChunkedReads final : public common::net::ForwardingConn {
public:
  ChunkedReads(NetConnPtr&& c, size_t chunk) : BasicForwardingConn(std::move(c)), chunk_(chunk) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b.first(std::min(b.size(), chunk_))); }

private:
  size_t chunk_;
};

std::vector<std::byte> frame(int cmd, std::string_view content, uint16_t padding) {
  std::vector<std::byte> out;
  std::vector<std::byte> none;
  AppendFrame(out, uint8_t(cmd), bytes(content), padding, none);
  return out;
}

std::vector<std::byte> cat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A TLS 1.3 server hello record with the given suite (enough of one for the inspection).
std::vector<std::byte> serverHello(uint16_t suite) {
  std::vector<std::byte> body = B({0x03, 0x03});
  body.resize(body.size() + 32, std::byte{0x55});
  body.push_back(std::byte{32});
  body.resize(body.size() + 32, std::byte{0x66});
  for (auto b : B({suite >> 8, suite & 0xff, 0, 0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04})) body.push_back(b);
  std::vector<std::byte> rec = B({0x16, 0x03, 0x03, 0, int(body.size() + 4), 2, 0, 0, int(body.size())});
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

std::vector<std::byte> appData(std::string_view s) {
  auto r = B({0x17, 0x03, 0x03, 0, int(s.size())});
  auto v = V(s);
  r.insert(r.end(), v.begin(), v.end());
  return r;
}

class VisionConn : public ::testing::Test {
protected:
  Runtime rt{2};
  std::unique_ptr<TcpConn> vlessA, vlessB, rawA, rawB;
  void SetUp() override {
    std::tie(vlessA, vlessB) = tcpPair(rt.io());
    std::tie(rawA, rawB) = tcpPair(rt.io());
  }
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
  std::vector<std::byte> readN(NetConn& c, size_t n) {
    std::vector<std::byte> v(n);
    EXPECT_TRUE(run(common::net::ReadFull(c, v)));
    return v;
  }
  // Reads a frame header (after the UUID when first) from the VLESS peer; skips the content
  // into *content and the padding.
  FrameHeader readFrame(bool first, std::vector<std::byte>* content = nullptr) {
    if (first) {
      EXPECT_EQ(readN(*vlessB, 16), uuid());
    }
    auto h = readN(*vlessB, 5);
    auto fh = ParseHeader(std::span<const std::byte, 5>(h.data(), 5));
    auto c = readN(*vlessB, fh.content);
    if (content) *content = c;
    (void)readN(*vlessB, fh.padding);
    return fh;
  }
  // Everything the reader delivers, read with small buffers, until it fails; the error text.
  std::pair<std::string, std::string> readAll(NetConn& c, size_t bufSize) {
    std::string got;
    std::vector<std::byte> buf(bufSize);
    for (;;) {
      auto n = run(c.Read(buf));
      if (!n) return {got, n.error().message()};
      got += text(std::span(buf).first(*n));
    }
  }
};

TEST_F(VisionConn, WritesFrameAsTheLayoutSays) {
  Conn w(std::move(vlessA), nullptr, rawA.get(), kUser);
  EXPECT_TRUE(w.NeedHandshake());
  EXPECT_EQ(w.FrontHeadroom(), 21u);
  // An empty write: the UUID, command 0, no content, padding 900 to 1399.
  ASSERT_TRUE(run(w.Write({})));
  EXPECT_FALSE(w.NeedHandshake());
  auto h = readFrame(true);
  EXPECT_EQ(h.command, kCommandContinue);
  EXPECT_EQ(h.content, 0);
  EXPECT_GE(h.padding, 900);
  EXPECT_LE(h.padding, 1399);
  // 1000 bytes of an inner TLS handshake: no UUID any more, no padding.
  auto hello = B({0x16, 0x03, 0x01, 0x03, 0xe3, 0x01});
  hello.resize(1000, std::byte{0x42});
  ASSERT_TRUE(run(w.Write(hello)));
  std::vector<std::byte> content;
  h = readFrame(false, &content);
  EXPECT_EQ(h.command, kCommandContinue);
  EXPECT_EQ(h.padding, 0);
  EXPECT_EQ(content, hello);
  // Short TLS data gets long padding: content and padding reach 900 to 1399 bytes.
  ASSERT_TRUE(run(w.Write(B({0x14, 0x03, 0x03, 0x00, 0x01, 0x01}))));
  h = readFrame(false);
  EXPECT_GE(h.content + h.padding, 900);
  EXPECT_LE(h.content + h.padding, 1399);
}

// A 10000-byte write whose last application-data header sits at 5000 leaves as two frames of
// 5000 bytes each; the second one, application data of a TLS 1.3 session, is the direct one.
TEST_F(VisionConn, LongWriteIsCutBeforeTheLastRecordAndGoesDirect) {
  Conn w(std::move(vlessA), nullptr, rawA.get(), kUser);
  auto sh = serverHello(0x1301);
  std::vector<std::byte> big(10000, std::byte{0x33});
  std::copy(sh.begin(), sh.end(), big.begin());
  big[5000] = std::byte{0x17}, big[5001] = std::byte{0x03}, big[5002] = std::byte{0x03};
  ASSERT_TRUE(run(w.Write(big)));
  std::vector<std::byte> c1, c2;
  auto h1 = readFrame(true, &c1);
  auto h2 = readFrame(false, &c2);
  EXPECT_EQ(h1.command, kCommandContinue);
  EXPECT_EQ(h1.content, 5000);
  EXPECT_EQ(h2.command, kCommandDirect);
  EXPECT_EQ(h2.content, 5000);
  EXPECT_EQ(cat({c1, c2}), big);
  EXPECT_TRUE(w.WriterReplaceable());
  EXPECT_EQ(w.Upstream(), rawA.get());
  ASSERT_TRUE(run(w.Write(V("after"))));
  EXPECT_EQ(text(readN(*rawB, 5)), "after") << "after the direct frame, writes go below the outer layer";
}

struct SwitchCase {
  const char* name;
  uint16_t suite;
  uint8_t command;  // of the frame carrying the first application data
  bool direct;
};

class VisionSwitch : public VisionConn, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(VisionSwitch, FirstApplicationDataDecides) {
  const auto& c = GetParam();
  Conn w(std::move(vlessA), nullptr, rawA.get(), kUser);
  ASSERT_TRUE(run(w.Write(serverHello(c.suite))));
  EXPECT_EQ(readFrame(true).command, kCommandContinue);
  ASSERT_TRUE(run(w.Write(appData("abcde"))));
  std::vector<std::byte> content;
  auto h = readFrame(false, &content);
  EXPECT_EQ(h.command, c.command);
  EXPECT_EQ(content, appData("abcde"));
  EXPECT_EQ(w.WriterReplaceable(), c.direct);
  EXPECT_FALSE(w.WriterPossiblyReplaceable());
  ASSERT_TRUE(run(w.Write(V("after"))));
  EXPECT_EQ(text(readN(c.direct ? *rawB : *vlessB, 5)), "after");
}

INSTANTIATE_TEST_SUITE_P(Vision, VisionSwitch,
                         ::testing::Values(SwitchCase{"Aes128Gcm", 0x1301, kCommandDirect, true},
                                           SwitchCase{"Chacha20", 0x1303, kCommandDirect, true},
                                           SwitchCase{"Ccm8StaysAbove", 0x1305, kCommandEnd, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// Traffic that is not TLS is framed until the packet budget is spent: the seventh write ends
// framing with command 1, and a Vision reader on the other side gets every byte back.
TEST_F(VisionConn, NonTlsEndsFramingWhenTheBudgetIsSpent) {
  Conn w(std::move(vlessA), nullptr, rawA.get(), kUser);
  Conn r(std::move(vlessB), nullptr, rawB.get(), kUser);
  std::string sent;
  for (int i = 0; i < 9; ++i) {
    const std::string chunk = "chunk" + std::to_string(i) + ";";
    sent += chunk;
    ASSERT_TRUE(run(w.Write(bytes(chunk))));
    EXPECT_EQ(w.WriterPossiblyReplaceable(), i < 6) << i;
  }
  (void)w.Close();
  auto [got, err] = readAll(r, 7);
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(r.ReaderPossiblyReplaceable()) << "the reader saw command 1";
  EXPECT_FALSE(r.ReaderReplaceable());
}

// The same frames arriving in pieces of every size, read with buffers of every size.
TEST_F(VisionConn, ReadsFramesSplitAnywhere) {
  const auto wire = cat({uuid(), frame(0, "hello", 7), frame(0, "", 900), frame(0, std::string(9000, 'x'), 0),
                         frame(1, "world", 3), V("tail")});
  const std::string want = "hello" + std::string(9000, 'x') + "worldtail";
  for (size_t chunk : {1, 2, 5, 21, 26, 4096}) {
    for (size_t bufSize : {1, 3, 8192, 20000}) {
      SCOPED_TRACE(::testing::Message() << "chunk " << chunk << ", buffer " << bufSize);
      auto [a, b] = tcpPair(rt.io());
      Conn r(std::make_unique<ChunkedReads>(std::move(a), chunk), nullptr, nullptr, kUser);
      ASSERT_TRUE(run(b->Write(wire)));
      (void)b->Close();
      auto [got, err] = readAll(r, bufSize);
      EXPECT_EQ(got, want);
      EXPECT_EQ(err, "EOF");
    }
  }
}

TEST_F(VisionConn, RefusesWhatTheFormatDoesNot) {
  struct Case {
    const char* name;
    std::vector<std::byte> wire;
    std::string error;
  };
  auto other = uuid();
  other[15] = std::byte{0};
  const Case cases[] = {
      {"unknown command", cat({uuid(), frame(0, "ok", 0), frame(7, "", 0)}), "XTLS Vision read unknown command: 7"},
      {"unknown UUID", cat({other, frame(0, "ok", 0)}),
       "XTLS Vision server responded unknown UUID: a0a1a2a3-a4a5-a6a7-a8a9-aaabacadae00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(rt.io());
    Conn r(std::move(a), nullptr, nullptr, kUser);
    ASSERT_TRUE(run(b->Write(c.wire)));
    auto [got, err] = readAll(r, 64);
    EXPECT_EQ(err, c.error);
  }
}

// After the direct command: the bytes the outer layer opened, then the record bytes it holds,
// then what arrives below it, in that order.
TEST_F(VisionConn, DirectReadDrainsTheOuterLayerFirst) {
  for (size_t bufSize : {1, 2, 64}) {
    SCOPED_TRACE(bufSize);
    auto [va, vb] = tcpPair(rt.io());
    auto [ra, rb] = tcpPair(rt.io());
    HeldBytes outer(ra.get(), "EF", "GH");
    Conn r(std::move(va), &outer, ra.get(), kUser);
    ASSERT_TRUE(run(vb->Write(cat({uuid(), frame(0, "ab", 5), frame(2, "cd", 3)}))));
    ASSERT_TRUE(run(rb->Write(V("IJ"))));
    (void)rb->Close();
    auto [got, err] = readAll(r, bufSize);
    EXPECT_EQ(got, "abcdEFGHIJ");
    EXPECT_TRUE(r.ReaderReplaceable());
    EXPECT_EQ(r.Upstream(), ra.get());
  }
}

TEST_F(VisionConn, CloseInDirectModeClosesTheConnectionBelow) {
  Conn w(std::move(vlessA), nullptr, rawA.get(), kUser);
  ASSERT_TRUE(run(w.Write(serverHello(0x1302))));
  ASSERT_TRUE(run(w.Write(appData("xy"))));  // a record of more than 6 bytes
  (void)readFrame(true);
  (void)readFrame(false);
  ASSERT_TRUE(w.WriterReplaceable());
  (void)w.Close();
  std::array<std::byte, 1> one{};
  EXPECT_FALSE(run(rawB->Read(one))) << "the raw connection ended";
  (void)vlessB->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  auto r = run(vlessB->Read(one));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << "the VLESS stream is left to its owner: " << r.error().message();
}

}  // namespace
}  // namespace lunvo::transport::vless::vision
