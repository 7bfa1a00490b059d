// libFuzzer target: the VMess response reader (scripts/fuzz.sh). The first input byte picks the
// body security (low two bits) and the header form (bit 2: legacy); bit 3 set puts a valid
// sealed response header in front of the rest, so the chunk reader is reached past the header's
// authentication.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/vmess/fuzz_conn.h"
#include "transport/vmess/vmess_client.h"

using namespace lunvo;
using namespace lunvo::transport::vmess;

namespace {

Request fixedRequest(uint8_t mode) {
  const Security secs[] = {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kNone, Security::kZero};
  // Bit 16 picks the legacy stream cipher, bit 32 the authenticated length.
  Request r = *NewRequest((mode & 16) ? Security::kAes128Cfb : secs[mode & 3], kCmdTCP, Addr::Socks("1.2.3.4", 80));
  SetAuthenticatedLength(r, mode & 32);
  for (int i = 0; i < 16; ++i) {
    r.body_key[i] = uint8_t(i);
    r.body_iv[i] = uint8_t(0xF0 - i);
  }
  r.resp_auth = 0x42;
  return r;
}

std::vector<uint8_t> validHead(const Request& r, bool legacy) {
  auto [k, iv] = ResponseKeys(r, legacy);
  const std::array<uint8_t, 4> head{r.resp_auth, 0, 0, 0};
  if (legacy) {
    std::vector<uint8_t> out(head.begin(), head.end());
    AesCfb(k, iv, true).Apply(out);
    return out;
  }
  const std::array<uint8_t, 2> len{0, 4};
  std::vector<uint8_t> out(18 + 20);
  Aead a(AeadKind::kAes128Gcm, KDF16(k, {"AEAD Resp Header Len Key"}));
  a.Seal(std::span<const uint8_t, 12>(KDF(iv, {"AEAD Resp Header Len IV"}).data(), 12), {}, len, out.data());
  Aead b(AeadKind::kAes128Gcm, KDF16(k, {"AEAD Resp Header Key"}));
  b.Seal(std::span<const uint8_t, 12>(KDF(iv, {"AEAD Resp Header IV"}).data(), 12), {}, head, out.data() + 18);
  return out;
}

Task<void> drive(NetConn& in, Request r, bool legacy) {
  ResponseReader rr(r, legacy);
  if (!co_await rr.ReadHeader(in)) co_return;
  for (int i = 0; i < 1000; ++i) {
    auto c = co_await rr.ReadChunk(in);
    if (!c) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool legacy = mode & 4;
  const Request r = fixedRequest(mode);
  std::vector<uint8_t> input;
  if (mode & 8) input = validHead(r, legacy);
  input.insert(input.end(), data + 1, data + size);
  asio::io_context io;
  fuzzing::BytesConn conn(input, io.get_executor());
  asio::co_spawn(io, drive(conn, r, legacy), asio::detached);
  io.run();
  return 0;
}
