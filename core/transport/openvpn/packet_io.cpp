/*
 * Reads and writes packets on a byte stream, each behind a 2-byte length. Reading takes two steps
 * on the same connection, so two overlapping reads would mix up lengths and bodies.
 */
#include "transport/openvpn/packet_io.h"

#include "common/net/read_full.h"
#include "transport/openvpn/framing.h"

namespace lunvo::transport::openvpn {

Task<Result<Bytes>> StreamPacketIO::ReadPacket() {
  std::array<std::byte, 2> len{};
  if (auto r = co_await common::net::ReadFull(*conn_, len); !r) co_return Fail(r.error());
  // The high byte comes first: 0x01 0x2c announces 300 bytes, and two bytes cap a packet at 65535.
  const size_t n = size_t(std::to_integer<uint8_t>(len[0])) << 8 | std::to_integer<uint8_t>(len[1]);
  if (n == 0) co_return Fail("empty openvpn tcp packet");
  Bytes out(n);
  if (auto r = co_await common::net::ReadFull(*conn_, std::as_writable_bytes(std::span(out))); !r)
    co_return Fail(r.error());
  co_return out;
}

Task<Result<void>> StreamPacketIO::WritePacket(std::span<const uint8_t> packet) {
  auto frame = EncodeTCPFrame(packet);
  if (!frame) co_return Fail(frame.error());
  auto w = co_await conn_->Write(std::as_bytes(std::span(*frame)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace lunvo::transport::openvpn
