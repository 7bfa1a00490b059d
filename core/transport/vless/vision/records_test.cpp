// Vision inside a real outer TLS 1.3 connection on loopback: what leaves the client is read off
// the wire below the TLS layer, record by record, so the record sizes can be held against the
// frames Vision sends.
#include <gtest/gtest.h>

#include <mutex>

#include "common/base/socket_conn.h"
#include "common/base/testing/testing.h"
#include "common/net/read_full.h"
#include "component/ca/key_pair_loader.h"
#include "component/http/tls_conn.h"
#include "component/tls/tls_testing.h"
#include "transport/vless/vision/conn.h"

namespace lunvo::transport::vless::vision {
namespace {

using namespace common::base::testing;
namespace tlstest = component::tls::tlstest;

constexpr std::array<uint8_t, 16> kUser{0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                                        0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

// Keeps a copy of every byte written through it: the wire below the client's TLS layer.
class WireRecorder final : public common::net::ForwardingConn {
public:
  explicit WireRecorder(NetConnPtr&& c) : BasicForwardingConn(std::move(c)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto n = co_await inner_->Write(b);
    if (n) {
      std::lock_guard lk(mu_);
      wire_.insert(wire_.end(), b.begin(), b.begin() + std::ptrdiff_t(*n));
    }
    co_return n;
  }
  std::vector<std::byte> Wire() const {
    std::lock_guard lk(mu_);
    return wire_;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::byte> wire_;
};

// The lengths of the TLS records in wire[from, ...) up to the first byte that does not start a
// whole application-data record; *end is where they stop.
std::vector<size_t> recordLengths(const std::vector<std::byte>& wire, size_t from, size_t* end) {
  std::vector<size_t> out;
  size_t at = from;
  while (at + 5 <= wire.size() && wire[at] == std::byte{0x17} && wire[at + 1] == std::byte{0x03} &&
         wire[at + 2] == std::byte{0x03}) {
    const size_t len = size_t(wire[at + 3]) << 8 | size_t(wire[at + 4]);
    if (at + 5 + len > wire.size()) break;
    out.push_back(len);
    at += 5 + len;
  }
  *end = at;
  return out;
}

// A TLS 1.3 server hello record, enough of one for the inspection to judge the inner session
// TLS 1.3 with TLS_AES_128_GCM_SHA256.
std::vector<std::byte> serverHello() {
  std::vector<std::byte> body{std::byte{0x03}, std::byte{0x03}};
  body.resize(body.size() + 32, std::byte{0x55});
  body.push_back(std::byte{32});
  body.resize(body.size() + 32, std::byte{0x66});
  for (int b : {0x13, 0x01, 0, 0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04}) body.push_back(std::byte(b));
  std::vector<std::byte> rec;
  for (size_t b : {size_t(0x16), size_t(0x03), size_t(0x03), size_t(0), body.size() + 4, size_t(2), size_t(0),
                   size_t(0), body.size()}) {
    rec.push_back(std::byte(b));
  }
  for (auto b : body) rec.push_back(b);
  return rec;
}

class VisionRecords : public ::testing::Test {
protected:
  Runtime rt{2};
  tlstest::Issued root = tlstest::IssueSelfSigned("Vision Test Root", true);
  tlstest::Issued leaf =
      tlstest::Issue({.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {}, .issuer = &root});
  WireRecorder* wire = nullptr;  // below the client's TLS layer
  NetConnPtr client, server;     // the two TLS ends

  void SetUp() override {
    auto [a, b] = tcpPair(rt.io());
    auto recorder = std::make_unique<WireRecorder>(std::move(a));
    wire = recorder.get();
    auto getter = component::ca::NewTLSKeyPairLoader(leaf.cert_pem, leaf.key_pem);
    ASSERT_TRUE(getter);
    component::tls::ServerOptions so;
    so.Certificate = std::move(*getter);
    so.SessionIdContext = "vision-test";
    auto ctx = component::http::NewTlsServerContext(std::move(so));
    ASSERT_TRUE(ctx);
    component::tls::Config cc;
    cc.ServerName = "localhost";
    auto pool = std::make_shared<const component::tls::CertPool>(std::vector<std::string>{root.der});
    cc.GetRootCAs = [pool] { return pool; };
    auto serverSide = std::async(std::launch::async, [&, b = std::move(b)]() mutable {
      return RunSync(rt.executor(), component::http::ServerHandshake(std::move(b), *ctx));
    });
    auto c = RunSync(rt.executor(), component::http::ClientHandshake(std::move(recorder), cc));
    ASSERT_TRUE(c) << c.error().message();
    auto s = serverSide.get();
    ASSERT_TRUE(s) << s.error().message();
    client = std::move(*c);
    server = std::move(*s);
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
  // Reads one frame off the server's TLS end; gives its header.
  FrameHeader readFrame(bool first) {
    if (first) (void)readN(*server, kUUIDSize);
    auto h = readN(*server, kHeaderSize);
    auto fh = ParseHeader(std::span<const std::byte, kHeaderSize>(h.data(), kHeaderSize));
    (void)readN(*server, size_t(fh.content) + fh.padding);
    return fh;
  }
};

// One write of 16,400 bytes holding the inner server hello and an application-data record at
// 8000 is cut into 8000 bytes (framed), 4096 bytes from that record on (the direct frame) and
// the 4304 bytes left (straight below the outer layer). Each frame leaves in an outer record of
// its own, sized by its header, content and padding; the rest follows unsealed.
TEST_F(VisionRecords, EachPieceIsARecordOfItsOwn) {
  ASSERT_EQ(dynamic_cast<TLSLayer*>(client.get())->NegotiatedVersion(), 0x0304);
  // The outer layer's overhead per record, from a write of known size.
  const std::vector<std::byte> probe(100, std::byte{0x01});
  size_t mark = wire->Wire().size();
  ASSERT_TRUE(run(client->Write(probe)));
  (void)readN(*server, probe.size());
  size_t end = 0;
  auto lengths = recordLengths(wire->Wire(), mark, &end);
  ASSERT_EQ(lengths.size(), 1u);
  const size_t overhead = lengths[0] - probe.size();

  NetConn* below = client.get();
  auto v = NewConn(std::move(client), below, kUser);
  ASSERT_TRUE(v) << v.error().message();
  std::vector<std::byte> big(16400, std::byte{0x33});
  const auto sh = serverHello();
  std::copy(sh.begin(), sh.end(), big.begin());
  big[8000] = std::byte{0x17}, big[8001] = std::byte{0x03}, big[8002] = std::byte{0x03};
  mark = wire->Wire().size();
  ASSERT_TRUE(run((*v)->Write(big)));

  const auto f1 = readFrame(true);
  const auto f2 = readFrame(false);
  EXPECT_EQ(f1.command, kCommandContinue);
  EXPECT_EQ(f1.content, 8000);
  EXPECT_EQ(f2.command, kCommandDirect);
  EXPECT_EQ(f2.content, 4096);
  const auto onWire = wire->Wire();
  lengths = recordLengths(onWire, mark, &end);
  ASSERT_EQ(lengths.size(), 2u) << "one outer record per frame";
  EXPECT_EQ(lengths[0], kFirstHeaderSize + 8000 + f1.padding + overhead);
  EXPECT_EQ(lengths[1], kHeaderSize + 4096 + f2.padding + overhead);
  EXPECT_EQ(std::vector<std::byte>(onWire.begin() + std::ptrdiff_t(end), onWire.end()),
            std::vector<std::byte>(big.begin() + 12096, big.end()))
      << "the rest goes below the outer layer as it is";
}

// Short writes of an inner handshake each get a frame and so an outer record of their own, whose
// sizes carry the padding that hides the inner sizes.
TEST_F(VisionRecords, SmallWritesKeepTheirOwnPaddedRecords) {
  const std::vector<std::byte> probe(100, std::byte{0x01});
  size_t mark = wire->Wire().size();
  ASSERT_TRUE(run(client->Write(probe)));
  (void)readN(*server, probe.size());
  size_t end = 0;
  const size_t overhead = recordLengths(wire->Wire(), mark, &end).at(0) - probe.size();

  NetConn* below = client.get();
  auto v = NewConn(std::move(client), below, kUser);
  ASSERT_TRUE(v);
  mark = wire->Wire().size();
  auto hello = serverHello();
  ASSERT_TRUE(run((*v)->Write(hello)));
  const std::vector<std::byte> finished{std::byte{0x14}, std::byte{0x03}, std::byte{0x03}, std::byte{0x00},
                                        std::byte{0x01}, std::byte{0x01}};
  ASSERT_TRUE(run((*v)->Write(finished)));
  const auto f1 = readFrame(true);
  const auto f2 = readFrame(false);
  auto lengths = recordLengths(wire->Wire(), mark, &end);
  ASSERT_EQ(lengths.size(), 2u);
  EXPECT_EQ(lengths[0], kFirstHeaderSize + hello.size() + f1.padding + overhead);
  EXPECT_EQ(lengths[1], kHeaderSize + finished.size() + f2.padding + overhead);
  EXPECT_GE(lengths[1] - overhead, 900u) << "long padding for TLS data";
}

}  // namespace
}  // namespace lunvo::transport::vless::vision
