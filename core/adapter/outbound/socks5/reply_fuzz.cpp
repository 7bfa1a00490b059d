// libFuzzer target: the SOCKS5 client handshake reading arbitrary server replies
// (scripts/fuzz.sh socks5_reply). The first input byte picks the read piece size and whether a
// username is offered; the rest is everything the server says.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adapter/outbound/socks5/codec.h"
#include "adapter/outbound/testing/bytes_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunvo;
  if (size == 0) return 0;
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1, reinterpret_cast<const std::byte*>(data) + size);
  adapter::outbound::testing::BytesConn conn(std::move(in), (data[0] & 0x0f) + 1);
  adapter::outbound::socks5::User user;
  if (data[0] & 0x80) user = {"user", "pass"};
  const uint8_t addr[] = {1, 10, 0, 0, 1, 0, 80};
  auto r = RunSync(DefaultRuntime().executor(),
                   adapter::outbound::socks5::ClientHandshake(conn, adapter::outbound::socks5::kCmdConnect, addr, user));
  if (r && r->host.size() > 255) __builtin_trap();  // a domain's length is one byte
  std::vector<std::byte> pkt(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  auto u = adapter::outbound::socks5::DecodeUDPPacket(pkt);
  if (u && u->payloadOffset > size) __builtin_trap();
  return 0;
}
