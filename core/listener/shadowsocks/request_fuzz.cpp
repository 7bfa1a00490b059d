// Feeds arbitrary bytes to the AEAD server's first-request reader (aes-128-gcm, password
// "fuzz") as a client's first bytes. Input: one mode byte, then the stream. Mode bit 0x80 seals
// the rest as a client would (salt and chunks), so the address reader behind the tags is
// reached. An accepted request must carry a whole SOCKS-form destination, and a sealed one the
// address the input began with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "listener/shadowsocks/classic.h"

using namespace lunvo;
using common::base::testing::FuzzConn;

namespace {

Task<void> seal(transport::shadowsocks::core::CipherPtr c, std::vector<uint8_t> plain, std::vector<uint8_t>* out) {
  auto& io = common::base::testing::FuzzIo();
  auto raw = std::make_unique<FuzzConn>(std::span<const uint8_t>(), 0, io.get_executor());
  FuzzConn* rawp = raw.get();
  auto conn = c->StreamConn(std::move(raw));
  (void)co_await conn->Write(std::as_bytes(std::span(plain)));
  for (auto b : rawp->written) out->push_back(uint8_t(b));
}

Task<void> open(listener::shadowsocks::ServicePtr s, NetConnPtr c, bool* ok, Addr* dst) {
  auto r = co_await s->OpenStream(std::move(c));
  *ok = bool(r);
  if (r) *dst = r->destination;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto cipher = *transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "fuzz");
  static const auto service = listener::shadowsocks::NewCipherService(cipher);
  std::vector<uint8_t> in(data + 1, data + size);
  const bool build = data[0] & 0x80;
  if (build) {
    std::vector<uint8_t> sealed;
    if (!common::base::testing::RunToEnd(seal(cipher, in, &sealed))) std::abort();
    in.swap(sealed);
  }
  auto& io = common::base::testing::FuzzIo();
  auto raw = std::make_unique<FuzzConn>(in, data[0] & 7, io.get_executor());
  bool ok = false;
  Addr dst;
  if (!common::base::testing::RunToEnd(open(service, std::move(raw), &ok, &dst))) std::abort();
  if (ok && !dst.IsValid()) std::abort();
  if (ok && build) {
    auto want = listener::shadowsocks::SocksToAddr(std::span(data + 1, size - 1));
    if (!want || want->String() != dst.String()) std::abort();
  }
  return 0;
}
