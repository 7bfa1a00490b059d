// Feeds arbitrary bytes to the ShadowsocksR protocol decoders as the server's stream and as
// server datagrams. The first byte picks the protocol (bits 0-2) and the read size (bits 3-7,
// 0: whole reads). The stream reader must never hand out a byte after its first failure, and
// a datagram's payload must lie inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/ssr/protocol/protocol.h"

using namespace lunvo;
using namespace lunvo::transport::ssr::protocol;
using common::base::testing::FuzzConn;

namespace {

const char* kNames[] = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

Task<void> readAll(NetConn* c) {
  std::vector<std::byte> buf(4096);
  int failures = 0;
  for (int i = 0; i < 100000 && failures < 3; ++i) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) co_return;
      ++failures;
      continue;  // a decoder that failed must keep failing
    }
    if (failures > 0) std::abort();
    if (*n == 0) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string name = kNames[(data[0] & 7) % 6];
  const size_t step = data[0] >> 3;
  const std::span<const uint8_t> in(data + 1, size - 1);
  auto proto = PickProtocol(name, {.Key = std::vector<uint8_t>(16, 0x11), .Overhead = 0, .Param = ""});
  if (!proto) std::abort();

  auto& io = common::base::testing::FuzzIo();
  auto fuzz = std::make_unique<FuzzConn>(in, step, io.get_executor());
  NetConnPtr conn = (*proto)->StreamConn(std::move(fuzz), std::vector<uint8_t>(16, 0x22));
  auto first = [](NetConn* c) -> Task<void> {
    const std::byte addr[7] = {std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}, std::byte{80}};
    (void)co_await c->Write(addr);
    co_await readAll(c);
  };
  asio::co_spawn(io, first(conn.get()), logOnError);  // io.run() below runs it to its end
  io.restart();
  io.run();

  auto coder = (*proto)->NewPacketCoder();
  std::vector<uint8_t> pkt(in.begin(), in.end());
  auto payload = coder->DecodePacket(pkt);
  if (payload && !payload->empty() &&
      (payload->data() < pkt.data() || payload->data() + payload->size() > pkt.data() + pkt.size()))
    std::abort();
  return 0;
}
