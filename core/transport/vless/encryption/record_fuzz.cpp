// libFuzzer target: the record reader of the encryption layer (scripts/fuzz.sh). The first input
// byte picks the set-up: bit 0 masks headers (an XorConn below), bit 1 starts with the peer's
// 16 random bytes still to read (a 0-RTT client), bit 2 with a 40-byte sealed padding to drop;
// its high four bits give the size of each delivery (0: as much as a read asks). The rest is what
// the peer sent. Records sealed under the fixed key below reach the opening and the held-bytes
// paths; reads use buffers of changing sizes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/vless/encryption/conn.h"

using namespace lunvo;
namespace enc = lunvo::transport::vless::encryption;
using lunvo::common::base::testing::FuzzConn;

namespace {

const std::vector<uint8_t> kUnited(96, 0x42);
const std::vector<uint8_t> kContext = {1, 2, 3, 4, 5};
const std::array<uint8_t, 16> kIV = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

Task<void> drive(std::unique_ptr<enc::CommonConn> c) {
  std::vector<std::byte> buf;
  for (size_t i = 0; i < 4000; ++i) {
    buf.resize(1 + (i * 37) % 9000);
    auto n = co_await c->Read(buf);
    if (!n) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  auto wire = std::make_unique<FuzzConn>(std::span(data + 1, size - 1), size_t(mode >> 4) * 3,
                                         common::base::testing::FuzzIo().get_executor());
  auto c = std::make_unique<enc::CommonConn>(std::move(wire), true);
  c->UnitedKey = kUnited;
  if (!(mode & 2)) c->PeerAEAD = enc::NewAEAD(kContext, kUnited, true);
  if (mode & 4) c->PeerPadding = 40;
  if (mode & 1) c->PutXorBelow(nullptr, (mode & 2) ? nullptr : enc::NewCTR(kUnited, kIV), 0, (mode & 2) ? 16 : 0);
  common::base::testing::RunToEnd(drive(std::move(c)));
  return 0;
}
