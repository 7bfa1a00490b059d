/*
 * Tests the VMess codec in two ways: one exchange with fixed inputs is compared with values a
 * Python script computes, and answers built with the codec's own primitives are sent over a
 * connected pair to the response readers. Further tests pin down the option bits and header layout
 * per security. fixedRequest makes runs repeatable, and a simulated answer must be sealed with
 * ResponseKeys of the same request the reader holds, or authentication fails. RunSync turns each
 * coroutine into a blocking call, so the steps of a test run in the order written.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base/testing/testing.h"
#include "transport/vmess/vmess_client.h"

namespace lunvo::transport::vmess {
namespace {

using namespace common::base::testing;

std::string hex(std::span<const uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += k[c >> 4];
    s += k[c & 15];
  }
  return s;
}
std::string hex(std::span<const std::byte> b) { return hex(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())); }
Bytes unhex(const std::string& s) {
  Bytes b;
  // Takes two digits at a time; an odd last digit is ignored, and std::stoi throws on a pair that
  // does not start with a number.
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Runs the independent Python computations on one exchange.
nlohmann::json pythonVectors(const nlohmann::json& in) {
  // The process id keeps test processes running side by side out of each other's files. Cases
  // within one process reuse the name, as the directory is removed at the end of each call.
  const auto dir = std::filesystem::temp_directory_path() / ("vmess-vec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto ip = dir / "in.json", op = dir / "out.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script starts.
  std::ofstream(ip) << in.dump();
  // The script path is relative, so the tests must run from the directory that holds testdata.
  const std::string cmd = "/usr/bin/python3 testdata/vmess_vectors.py " + ip.string() + " " + op.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // With exceptions off, missing or malformed output becomes a discarded value, which the caller's
  // is_object check then reports.
  nlohmann::json out = nlohmann::json::parse(std::ifstream(op), nullptr, false);
  std::filesystem::remove_all(dir);
  return out;
}

Request fixedRequest(Security sec) {
  auto r = NewRequest(sec, kCmdTCP, Addr::Socks("example.com", 443));
  EXPECT_TRUE(r);
  // Replaces the random values NewRequest drew, here and below, so every run produces the same
  // bytes. The option byte stays as NewRequest chose it for the security.
  for (int i = 0; i < 16; ++i) {
    r->body_key[i] = uint8_t(0x10 + i);
    r->body_iv[i] = uint8_t(0x80 + 3 * i);
  }
  r->resp_auth = 0x5A;
  r->padding = {1, 2, 3, 4, 5};
  r->time = 1700000000;
  r->auth_rand = {9, 8, 7, 6};
  r->conn_nonce = {1, 1, 2, 3, 5, 8, 13, 21};
  return *r;
}

struct CodecCase {
  const char* name;
  Security security;
  // Above 0 selects the legacy header, and with it the legacy derivation of the response keys.
  int alter_id;
  bool auth_len = false;
  uint8_t command = kCmdTCP;
};

class VmessVectors : public testing::TestWithParam<CodecCase> {
protected:
  Runtime rt{2};
};

TEST_P(VmessVectors, MatchIndependentComputation) {
  const auto& c = GetParam();
  User user{*ParseUUID("b831381d-6324-4d53-ad4f-8cda48b30811"), c.alter_id};
  Request req = fixedRequest(c.security);
  req.command = c.command;
  SetAuthenticatedLength(req, c.auth_len);
  // Holds for every listed case because auth_len is set only with the two AEAD securities; for the
  // others the setter does nothing.
  ASSERT_EQ(bool(req.option & kOptAuthenticatedLength), c.auth_len);
  const Bytes plain = EncodeHeaderPlain(req);
  const Bytes wire = EncodeRequestHeader(user, req);

  std::vector<std::vector<std::byte>> payloads;
  // 9000 exceeds kMaxChunk (8192), so that payload is split into chunks of 8192 and 808; the small
  // ones stay whole.
  for (size_t n : {size_t(5), size_t(9000), size_t(1)}) {
    std::vector<std::byte> p(n);
    // Each byte depends on its position and on the payload size, so shifted or swapped data shows
    // up in the comparison.
    for (size_t i = 0; i < n; ++i) p[i] = std::byte(i * 13 + n);
    payloads.push_back(p);
  }
  // The request body runs under the request's own key and IV; the answer uses those from
  // ResponseKeys.
  ChunkWriter w(req, req.body_key, req.body_iv);
  std::vector<std::byte> body;
  for (const auto& p : payloads) w.Append(p, body);

  nlohmann::json in;
  in["uuid"] = hex(user.uuid);
  in["time"] = req.time;
  in["auth_rand"] = hex(req.auth_rand);
  in["conn_nonce"] = hex(req.conn_nonce);
  in["header_plain"] = hex(plain);
  in["header_wire"] = hex(wire);
  in["alter_id"] = c.alter_id;
  // Indexed by the numeric value of Security. No security has the value 0 or 2, so those slots are
  // empty.
  const char* names[] = {"", "aes-128-cfb", "", "aes-128-gcm", "chacha20-poly1305", "none", "zero"};
  in["security"] = names[int(c.security)];
  in["option"] = req.option;
  in["body_key"] = hex(req.body_key);
  in["body_iv"] = hex(req.body_iv);
  in["resp_auth"] = req.resp_auth;
  in["request_body"] = hex(body);
  // The long payload comes first here, so the answer differs in order from the request and its
  // first chunks are large.
  in["response_payloads"] = {hex(payloads[1]), hex(payloads[0])};
  const auto out = pythonVectors(in);
  ASSERT_TRUE(out.is_object());

  EXPECT_EQ(out["cmd_key"], hex(CmdKey(user.uuid)));
  if (c.alter_id == 0) {
    EXPECT_EQ(out["auth_id"], hex(CreateAuthID(CmdKey(user.uuid), req.time, req.auth_rand)));
    EXPECT_EQ(out["sealed_header"], hex(wire));
  } else {
    // For a legacy user the comparison is on the plaintext header, not on the bytes sent.
    ASSERT_TRUE(out.contains("legacy_plain")) << "no time within 30 s authenticates the legacy header";
    EXPECT_EQ(out["legacy_plain"], hex(plain));
  }
  // SHAKE128 squeezed in uneven steps across block boundaries.
  Shake128 sh(req.body_iv);
  Bytes squeezed;
  // The steps add up to 400 bytes. The 167 step crosses the first block boundary at 168 (3 to 170)
  // and the 200 step the second at 336 (173 to 373).
  for (size_t step : {1, 2, 167, 3, 200, 27}) {
    Bytes part(step);
    sh.Squeeze(part);
    squeezed.insert(squeezed.end(), part.begin(), part.end());
  }
  EXPECT_EQ(out["shake"], hex(squeezed));

  // What we sent, as the server reads it.
  std::string sent, got;
  for (const auto& p : payloads) sent += hex(p);
  for (const auto& p : out["request_payloads"]) got += p.get<std::string>();
  EXPECT_EQ(got, sent);
  // One chunk for 5 bytes, two for 9000 and one for 1. Without the chunk stream no boundaries are
  // carried, so only the joined text above can be compared.
  if (req.option & kOptChunkStream) EXPECT_EQ(out["request_payloads"].size(), 4u) << "9000 bytes are two chunks";

  // What the server sent, as we read it.
  auto [a, b] = tcpPair(rt.io());
  const Bytes rwire = unhex(out["response_wire"]);
  ASSERT_TRUE(RunSync(rt.executor(), b->Write(std::as_bytes(std::span(rwire)))));
  (void)b->Close();
  ResponseReader rr(req, c.alter_id > 0);
  ASSERT_TRUE(RunSync(rt.executor(), rr.ReadHeader(*a)));
  std::string back;
  for (;;) {
    auto chunk = RunSync(rt.executor(), rr.ReadChunk(*a));
    // Any error ends the loop, but only the end of the body passes: a decoding failure would carry
    // a different error.
    if (!chunk) {
      EXPECT_TRUE(chunk.error().Is(errors::EOF_())) << chunk.error().message();
      break;
    }
    back += hex(*chunk);
  }
  EXPECT_EQ(back, hex(payloads[1]) + hex(payloads[0]));
}

// The nonzero alterId values vary on purpose of coverage only: being above 0 is what selects the
// legacy form. The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Securities, VmessVectors,
                         testing::Values(CodecCase{"Aes128Gcm", Security::kAes128Gcm, 0},
                                         CodecCase{"Chacha20Poly1305", Security::kChacha20Poly1305, 0},
                                         CodecCase{"None", Security::kNone, 0}, CodecCase{"Zero", Security::kZero, 0},
                                         CodecCase{"LegacyAes128Gcm", Security::kAes128Gcm, 4},
                                         CodecCase{"LegacyChacha", Security::kChacha20Poly1305, 1},
                                         CodecCase{"LegacyNone", Security::kNone, 16},
                                         CodecCase{"Cfb", Security::kAes128Cfb, 0},
                                         CodecCase{"LegacyCfb", Security::kAes128Cfb, 2},
                                         CodecCase{"AuthLenAes", Security::kAes128Gcm, 0, true},
                                         CodecCase{"AuthLenChacha", Security::kChacha20Poly1305, 0, true},
                                         CodecCase{"LegacyAuthLenAes", Security::kAes128Gcm, 3, true},
                                         CodecCase{"MuxAes", Security::kAes128Gcm, 0, false, kCmdMux}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(VmessRequest, OptionsPerSecurityAndLongHost) {
  struct Case {
    std::string name;
    // 0x0D is chunk stream, masking and global padding (0x01 + 0x04 + 0x08); 0x05 leaves out the
    // padding.
    uint8_t option;
    // The security as sent. "zero" goes out as 5, the same as "none", and the option byte tells
    // the two apart.
    uint8_t wire;
  } cases[] = {{"auto", 0x0D, 3},         {"aes-128-gcm", 0x0D, 3}, {"chacha20-poly1305", 0x0D, 4},
               {"aes-128-cfb", 0x01, 1}, {"none", 0x05, 5},        {"zero", 0x00, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sec = ParseSecurity(c.name);
    ASSERT_TRUE(sec);
    auto r = NewRequest(*sec, kCmdTCP, Addr::Socks("1.2.3.4", 80));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->option, c.option);
    const Bytes h = EncodeHeaderPlain(*r);
    // Offset 35 follows version (1), IV (16), key (16), response auth (1) and option (1). The low
    // half holds the security and the high half the padding length, which is why padding stops at
    // 15.
    EXPECT_EQ(h[35] & 0x0F, c.wire);
    EXPECT_EQ(h[35] >> 4, int(r->padding.size()));
    EXPECT_EQ(h[37], kCmdTCP);
    // The command at 37 is followed by two port bytes, which puts the address type at 40.
    EXPECT_EQ(h[40], 1) << "IPv4 address type";
  }
  auto bad = ParseSecurity("aes-256-gcm");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown security type: aes-256-gcm");
  // The name's length is sent in one byte, so 255 is the longest that fits and 256 must fail.
  EXPECT_TRUE(NewRequest(Security::kNone, kCmdTCP, Addr::Socks(std::string(255, 'h'), 1)));
  EXPECT_FALSE(NewRequest(Security::kNone, kCmdTCP, Addr::Socks(std::string(256, 'h'), 1)));
  EXPECT_FALSE(ParseUUID("not-a-uuid"));
}

// Which options each security takes: authenticated length and padding need an AEAD (and
// padding the length mask); the mux command's header ends at the command.
TEST(VmessRequest, OptionRulesAndMuxHeader) {
  struct Case {
    Security security;
    // 0x1D is 0x0D plus the authenticated-length bit 0x10. The other three keep the option
    // NewRequest gave them, as neither setter applies.
    uint8_t want;  // option after SetAuthenticatedLength(true) and SetGlobalPadding
  } cases[] = {{Security::kAes128Gcm, 0x1D}, {Security::kChacha20Poly1305, 0x1D}, {Security::kNone, 0x05},
               {Security::kAes128Cfb, 0x01}, {Security::kZero, 0x00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.security));
    auto r = NewRequest(c.security, kCmdTCP, Addr::Socks("1.2.3.4", 80));
    ASSERT_TRUE(r);
    SetAuthenticatedLength(*r, true);
    SetGlobalPadding(*r);
    EXPECT_EQ(r->option, c.want);
    SetAuthenticatedLength(*r, false);
    EXPECT_EQ(r->option & kOptAuthenticatedLength, 0);
  }
  auto mux = NewRequest(Security::kAes128Gcm, kCmdMux, Addr());
  ASSERT_TRUE(mux);
  const Bytes h = EncodeHeaderPlain(*mux);
  EXPECT_EQ(h[37], kCmdMux);
  // 38 bytes up to and including the command, then the padding, then the 4-byte FNV-1a checksum.
  EXPECT_EQ(h.size(), 38 + mux->padding.size() + 4) << "no port, type or address after the command";
}

class VmessResponse : public testing::Test {
protected:
  Runtime rt{2};
  template <typename T>
  T run(Task<T> t) {
    return RunSync(rt.executor(), std::move(t));
  }
};

// A server's answer sealed with our own primitives, for fault injection.
Bytes aeadResponseHead(const Request& req, uint8_t v) {
  auto [k, iv] = ResponseKeys(req, false);
  const std::array<uint8_t, 2> len{0, 4};
  const std::array<uint8_t, 4> head{v, 0, 0, 0};
  // Two sealed parts: the length (2 + 16 tag) and the four header bytes (4 + 16 tag).
  Bytes out(18 + 20);
  Aead a(AeadKind::kAes128Gcm, KDF16(k, {"AEAD Resp Header Len Key"}));
  // The vector KDF returns lives until the end of the full statement, so the span into it stays
  // valid during Seal. Storing that span in a variable first would leave it dangling.
  a.Seal(std::span<const uint8_t, 12>(KDF(iv, {"AEAD Resp Header Len IV"}).data(), 12), {}, len, out.data());
  Aead b(AeadKind::kAes128Gcm, KDF16(k, {"AEAD Resp Header Key"}));
  b.Seal(std::span<const uint8_t, 12>(KDF(iv, {"AEAD Resp Header IV"}).data(), 12), {}, head, out.data() + 18);
  return out;
}

TEST_F(VmessResponse, RejectsForgedAnswers) {
  Request req = fixedRequest(Security::kAes128Gcm);
  struct Case {
    const char* name;
    Bytes wire;
    std::string want;
  };
  Bytes tampered = aeadResponseHead(req, 0x5A);
  // Byte 20 lies in the second sealed part (18 to 37), so the length still opens and the failure
  // comes from the header itself.
  tampered[20] ^= 1;
  Bytes chunk = aeadResponseHead(req, 0x5A);
  {
    auto [k, iv] = ResponseKeys(req, false);
    ChunkWriter w(req, k, iv);  // the server's body uses the response keys
    std::vector<std::byte> c;
    w.Append(bytes("payload"), c);
    // Byte 5 lies beyond the chunk's two length bytes, within the sealed payload, so the chunk is
    // read at its right size and then fails its tag.
    c[5] ^= std::byte{0x40};
    for (auto x : c) chunk.push_back(uint8_t(x));
  }
  Case cases[] = {
      {"WrongAuthByte", aeadResponseHead(req, 0x5B), "unexpected response header"},
      {"TamperedHeader", tampered, "vmess: response header failed authentication"},
      {"TamperedChunk", chunk, "vmess: chunk failed authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair(rt.io());
    ASSERT_TRUE(run(b->Write(std::as_bytes(std::span(c.wire)))));
    // A default User has alter_id 0, so the answer is read in AEAD form. The uuid plays no part,
    // as the response keys come from the request alone.
    VmessConn conn(std::move(a), User{}, req);
    std::array<std::byte, 16> buf{};
    auto r = run(conn.Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace lunvo::transport::vmess

namespace lunvo::transport::vmess {
namespace {

// The body read path: several chunks come in with one read and are opened into one array;
// an array smaller than a chunk gets it over several reads; a datagram stream drops what does
// not fit.
TEST_F(VmessResponse, ChunksAcrossCallerArrays) {
  for (Security sec : {Security::kAes128Gcm, Security::kAes128Cfb, Security::kNone}) {
    SCOPED_TRACE(int(sec));
    Request req = fixedRequest(sec);
    // Takes effect only for AES-128-GCM; the other two securities ignore it, so the loop covers
    // bodies with and without a sealed length.
    SetAuthenticatedLength(req, true);
    auto [k, iv] = ResponseKeys(req, false);
    ChunkWriter w(req, k, iv);
    std::vector<std::byte> body;
    std::string want;
    for (int i = 0; i < 5; ++i) {
      // Chunks of 100, 137, 174, 211 and 248 bytes, each of one letter, so a lost or reordered
      // piece is easy to see.
      std::string p(100 + 37 * i, char('a' + i));
      want += p;
      w.Append(common::base::testing::bytes(p), body);
    }
    Bytes wire = aeadResponseHead(req, 0x5A);  // the writer already ran the body through CFB where due
    for (auto x : body) wire.push_back(uint8_t(x));

    // The large array holds the whole 870-byte body, while 7 bytes is less than any chunk, so the
    // first one alone needs 15 reads.
    for (size_t array : {size_t(65536), size_t(7)}) {
      SCOPED_TRACE(array);
      auto [a, b] = tcpPair(rt.io());
      ASSERT_TRUE(run(b->Write(std::as_bytes(std::span(wire)))));
      (void)b->Close();
      VmessConn conn(std::move(a), User{}, req);
      std::string got;
      size_t reads = 0;
      std::vector<std::byte> buf(array);
      for (;;) {
        auto n = run(conn.Read(buf));
        if (!n) {
          EXPECT_TRUE(n.error().Is(errors::EOF_())) << n.error().message();
          break;
        }
        ++reads;
        got += common::base::testing::text(std::span(buf).first(*n));
      }
      EXPECT_EQ(got, want);
      // An upper limit rather than an exact count, since TCP may deliver the bytes in several
      // pieces.
      if (array == 65536) EXPECT_LT(reads, 5u) << "whole chunks already received go out together";
    }
  }

  Request req = fixedRequest(Security::kAes128Gcm);
  // The UDP command makes each Read return one datagram instead of filling the array.
  req.command = kCmdUDP;
  auto [k, iv] = ResponseKeys(req, false);
  ChunkWriter w(req, k, iv);
  std::vector<std::byte> body;
  w.Append(common::base::testing::bytes("a long datagram"), body);
  w.Append(common::base::testing::bytes("next"), body);
  Bytes wire = aeadResponseHead(req, 0x5A);
  for (auto x : body) wire.push_back(uint8_t(x));
  auto [a, b] = tcpPair(rt.io());
  ASSERT_TRUE(run(b->Write(std::as_bytes(std::span(wire)))));
  VmessConn conn(std::move(a), User{}, req);
  // Six bytes take "a long" from the 15-byte datagram; the other nine must not appear in the next
  // read.
  std::array<std::byte, 6> buf{};
  auto n = run(conn.Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(common::base::testing::text(std::span(buf).first(*n)), "a long");
  n = run(conn.Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(common::base::testing::text(std::span(buf).first(*n)), "next") << "the rest of a datagram is dropped";
}

}  // namespace
}  // namespace lunvo::transport::vmess
