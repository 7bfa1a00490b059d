// Feeds arbitrary bytes to the client stream of the 2022 methods as the server's reply, after
// the request has gone out. Input: one mode byte, then the reply. Mode bit 0x80 builds a
// properly sealed reply instead, so the reader behind the tag checks is reached: the rest is a
// reply salt (16 bytes), a header type byte, a timestamp byte (seconds since the clock's 0,
// where it stands), a flag byte (bit 0: name a wrong request salt), then 16-bit
// length-prefixed chunk payloads, the first one carried by the header. A reply with the server
// type, a fresh timestamp and our request salt must read back as exactly those payloads; any
// other reads nothing. Bits 0-2 of the mode pick the read size (0: whole reads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowaead2022/conn.h"
#include "transport/shadowsocks/shadowaead2022/method.h"

using namespace lunvo;
namespace ss = transport::shadowsocks::shadowaead2022;
namespace aead = transport::shadowsocks::shadowaead;
using common::base::testing::FuzzConn;

namespace {

constexpr size_t kSalt = 16, kTag = 16, kHeader = 1 + 8 + kSalt + 2;

const std::vector<uint8_t>& key() {
  static const std::vector<uint8_t> k(16, 0x11);
  return k;
}

void putU16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Seals plain onto out under the nonce, then steps the nonce.
void seal(aead::Aead& a, std::array<uint8_t, 12>& nonce, std::vector<uint8_t> plain, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + plain.size() + kTag);
  (void)a.Seal(std::as_writable_bytes(std::span(out).subspan(at)), nonce, std::as_bytes(std::span(plain)));
  aead::Increment(nonce);
}

// Writes the request, then (build mode) puts its salt into the reply's plain header and seals
// the header, gives the reply to the stream and reads it to its end.
Task<void> exchange(ss::Conn* c, FuzzConn* raw, std::vector<uint8_t>* reply, bool build, std::vector<std::byte>* got) {
  auto w = co_await c->Write({});
  if (!w) co_return;
  if (build) {
    if (raw->written.size() < kSalt) co_return;
    auto& r = *reply;
    for (size_t i = 0; i < kSalt; ++i) r[kSalt + 9 + i] ^= uint8_t(raw->written[i]);
    auto a = *aead::NewAead(aead::Construction::AesGcm, ss::SessionSubkey(key(), std::span(r).first(kSalt)));
    std::array<uint8_t, 12> nonce{};
    std::vector<uint8_t> sealed;
    seal(*a, nonce, std::vector<uint8_t>(r.begin() + kSalt, r.begin() + kSalt + kHeader), sealed);
    r.erase(r.begin() + kSalt, r.begin() + kSalt + kHeader);
    r.insert(r.begin() + kSalt, sealed.begin(), sealed.end());
  }
  raw->Feed(*reply);
  std::vector<std::byte> buf(1500);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    got->insert(got->end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const ss::MethodPtr method =
      *ss::Method::New("2022-blake3-aes-128-gcm", "EREREREREREREREREREREQ==", [] { return int64_t(0); });
  const bool build = (data[0] & 0x80) && size >= 1 + kSalt + 3;
  std::vector<uint8_t> reply;
  std::vector<std::byte> want;
  bool good = false;
  if (build) {
    const uint8_t* p = data + 1;
    std::span<const uint8_t> salt(p, kSalt);
    const uint8_t type = p[kSalt];
    const uint64_t ts = p[kSalt + 1];
    const bool wrongSalt = p[kSalt + 2] & 1;
    auto pieces = common::base::testing::SplitPieces(std::span(p + kSalt + 3, data + size));
    if (pieces.empty()) pieces.emplace_back();
    good = type == 1 && ts <= 30 && !wrongSalt;
    for (auto piece : pieces)
      for (uint8_t b : piece) want.push_back(std::byte(b));
    // Salt, then the plain header (the request salt is xor-ed in and the header sealed under
    // nonce 0 once the request is out), then the chunks from nonce 1 on.
    reply.assign(salt.begin(), salt.end());
    reply.push_back(type);
    for (int i = 0; i < 8; ++i) reply.push_back(uint8_t(ts >> (56 - 8 * i)));
    reply.resize(reply.size() + kSalt, wrongSalt ? 1 : 0);
    putU16(reply, pieces[0].size());
    auto a = *aead::NewAead(aead::Construction::AesGcm, ss::SessionSubkey(key(), salt));
    std::array<uint8_t, 12> nonce{};
    aead::Increment(nonce);
    seal(*a, nonce, std::vector<uint8_t>(pieces[0].begin(), pieces[0].end()), reply);
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::vector<uint8_t> len;
      putU16(len, pieces[i].size());
      seal(*a, nonce, len, reply);
      seal(*a, nonce, std::vector<uint8_t>(pieces[i].begin(), pieces[i].end()), reply);
    }
  } else {
    reply.assign(data + 1, data + size);
  }
  auto& io = common::base::testing::FuzzIo();
  auto raw = std::make_unique<FuzzConn>(std::span<const uint8_t>(), data[0] & 7, io.get_executor());
  FuzzConn* rawp = raw.get();
  std::vector<std::byte> got;
  {
    ss::Conn c(std::move(raw), method, {1, 127, 0, 0, 1, 0, 80});
    if (!common::base::testing::RunToEnd(exchange(&c, rawp, &reply, build, &got))) std::abort();
  }
  if (build && got != (good ? want : std::vector<std::byte>{})) std::abort();
  return 0;
}
