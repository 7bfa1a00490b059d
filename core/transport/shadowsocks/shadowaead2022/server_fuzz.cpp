// Feeds arbitrary bytes to the 2022 server's request reader as a client's first bytes. Input:
// one mode byte, then the request. Mode bit 0x80 builds a properly sealed request instead, so
// the reader behind the tag checks is reached: the rest is a salt (16 bytes), a header type
// byte, a timestamp byte (seconds since the clock's 0, where it stands), then the variable
// header as it is (address, padding length, padding, payload), sealed with the length it has.
// Bit 0x40 sends it to a multi-user server, with the identity header of its user. An accepted
// request must be one the reader's rules allow: type 0, a fresh timestamp, a whole address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "common/crypto/blake3.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowaead2022/server.h"

using namespace lunvo;
namespace ss = transport::shadowsocks::shadowaead2022;
namespace aead = transport::shadowsocks::shadowaead;
using common::base::testing::FuzzConn;

namespace lunvo::transport::shadowsocks::shadowaead2022 {
Result<void> AesEcbEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);
}

namespace {

constexpr size_t kSalt = 16, kTag = 16;
const std::vector<uint8_t> kKey(16, 0x11);   // "EREREREREREREREREREREQ=="
const std::vector<uint8_t> kUser(16, 0x22);  // "IiIiIiIiIiIiIiIiIiIiIg=="

void seal(aead::Aead& a, std::array<uint8_t, 12>& nonce, const std::vector<uint8_t>& plain, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + plain.size() + kTag);
  (void)a.Seal(std::as_writable_bytes(std::span(out).subspan(at)), nonce, std::as_bytes(std::span(plain)));
  aead::Increment(nonce);
}

Task<void> accept(const ss::Server* s, NetConnPtr c, bool* accepted, std::vector<uint8_t>* dest) {
  auto a = co_await s->Accept(std::move(c));
  *accepted = bool(a);
  if (a) *dest = a->destination;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto clock = [] { return int64_t(0); };
  static const ss::ServerPtr single = *ss::Server::New("2022-blake3-aes-128-gcm", "EREREREREREREREREREREQ==", {}, clock);
  static const ss::ServerPtr multi =
      *ss::Server::New("2022-blake3-aes-128-gcm", "EREREREREREREREREREREQ==", {{"u", "IiIiIiIiIiIiIiIiIiIiIg=="}}, clock);
  const bool build = (data[0] & 0x80) && size >= 1 + kSalt + 2;
  const bool toMulti = data[0] & 0x40;
  std::vector<uint8_t> req;
  if (build) {
    const uint8_t* p = data + 1;
    std::vector<uint8_t> salt(p, p + kSalt);
    const uint8_t type = p[kSalt];
    const uint64_t ts = p[kSalt + 1];
    std::vector<uint8_t> var(p + kSalt + 2, data + size);
    if (var.size() > 0xFFFF) var.resize(0xFFFF);
    req = salt;
    const auto& userKey = toMulti ? kUser : kKey;
    if (toMulti) {
      const auto h = common::crypto::Blake3Hash(kUser);
      uint8_t block[16];
      (void)ss::AesEcbEncryptBlock(ss::IdentitySubkey(kKey, salt), h.data(), block);
      req.insert(req.end(), block, block + 16);
    }
    std::vector<uint8_t> fixed = {type};
    for (int i = 0; i < 8; ++i) fixed.push_back(uint8_t(ts >> (56 - 8 * i)));
    fixed.push_back(uint8_t(var.size() >> 8));
    fixed.push_back(uint8_t(var.size()));
    auto a = *aead::NewAead(aead::Construction::AesGcm, ss::SessionSubkey(userKey, salt));
    std::array<uint8_t, 12> nonce{};
    seal(*a, nonce, fixed, req);
    seal(*a, nonce, var, req);
  } else {
    req.assign(data + 1, data + size);
  }
  auto& io = common::base::testing::FuzzIo();
  auto raw = std::make_unique<FuzzConn>(req, data[0] & 7, io.get_executor());
  bool accepted = false;
  std::vector<uint8_t> dest;
  if (!common::base::testing::RunToEnd(accept(toMulti ? multi.get() : single.get(), std::move(raw), &accepted, &dest)))
    std::abort();
  if (accepted && ss::SocksAddrLen(std::as_bytes(std::span(dest))) != dest.size()) std::abort();
  if (accepted && build) {
    // A replayed salt is refused, so only the first acceptance of a salt counts; its header
    // must have been a client's, fresh.
    if (data[1 + kSalt] != 0 || data[1 + kSalt + 1] > ss::kTimestampWindow) std::abort();
  }
  return 0;
}
