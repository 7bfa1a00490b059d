// libFuzzer target: the UDP tunnel's packet connections reading arbitrary tunnel bytes
// (scripts/fuzz.sh trusttunnel_packet_conn). The first input byte picks the side (bit 7: the
// server's connection, reading client records), the read piece size (bits 0-3, 0: whole) and the
// reader's buffer (bits 4-6); the rest is the peer's stream. Every datagram must fit what was
// announced, and a framing error must repeat on every later read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/testing/fuzz_conn.h"
#include "transport/trusttunnel/packet_conn.h"

namespace {

using namespace lunvo;
using namespace lunvo::transport::trusttunnel;

bool framing(const Error& e) {
  return e.Is(ErrInvalidUdpLength()) || e.Is(ErrUdpPayloadTooLong()) || e.Is(errors::UnexpectedEOF());
}

Task<void> readAll(std::unique_ptr<TunnelPacketConn> conn, size_t room, bool* bad) {
  std::vector<std::byte> buf(room);
  for (int i = 0; i < 10000; ++i) {
    Error err;
    if (i % 2 == 0) {
      auto r = co_await conn->ReadFrom(buf);
      if (r) {
        if (r->first > buf.size() || !r->second.IsIp()) *bad = true;
        continue;
      }
      err = r.error();
    } else {
      auto r = co_await conn->WaitReadFrom();
      if (r) {
        if (r->data.Len() > kMaxUdpPayload || !r->from.IsIp()) *bad = true;
        continue;
      }
      err = r.error();
    }
    if (err.Is(ErrShortBuffer())) continue;
    if (framing(err)) {
      auto again = co_await conn->ReadFrom(buf);
      if (again || !again.error().SameAs(err)) *bad = true;
    }
    co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using common::base::testing::FuzzConn;
  if (size == 0) return 0;
  const bool server = data[0] & 0x80;
  const size_t step = data[0] & 0x0f;
  static constexpr size_t kRooms[] = {0, 1, 16, 512, 1500, 16384, 65535, 70000};
  const size_t room = kRooms[(data[0] >> 4) & 0x07];
  auto conn = std::make_unique<FuzzConn>(std::span(data + 1, size - 1), step, common::base::testing::FuzzIo().get_executor());
  std::unique_ptr<TunnelPacketConn> pc;
  if (server) pc = std::make_unique<ServerPacketConn>(std::move(conn));
  else pc = std::make_unique<ClientPacketConn>(std::move(conn));
  bool bad = false;
  if (!common::base::testing::RunToEnd(readAll(std::move(pc), room, &bad))) __builtin_trap();
  if (bad) __builtin_trap();
  return 0;
}
