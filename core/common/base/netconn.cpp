/*
 * Adapts the span-based reads and writes of connections to buf::Buffer: reads fill the free space
 * and extend the buffer by the count received, and errors pass through unchanged.
 */
#include "common/base/netconn.h"

namespace lunvo {

Task<Result<void>> NetConn::ReadBuffer(buf::Buffer& b) {
  auto free = b.FreeBytes();
  // A full buffer is refused here, before any read is started.
  if (free.empty()) co_return Fail("short buffer");
  auto n = co_await Read(free);
  if (!n) co_return std::unexpected(n.error());
  b.Extend(*n);
  co_return Result<void>{};
}

Task<Result<void>> NetConn::WriteBuffer(buf::Buffer&& b) {
  // The parameter is only a reference; moving it into the coroutine's frame keeps the bytes alive
  // while Write is suspended.
  buf::Buffer owned = std::move(b);
  auto n = co_await Write(owned.Bytes());
  if (!n) co_return std::unexpected(n.error());
  co_return Result<void>{};
}

Task<Result<Addr>> NetPacketConn::ReadPacket(buf::Buffer& b) {
  auto r = co_await ReadFrom(b.FreeBytes());
  if (!r) co_return std::unexpected(r.error());
  b.Extend(r->first);
  co_return std::move(r->second);
}

Task<Result<void>> NetPacketConn::WritePacket(buf::Buffer&& b, const Addr& to) {
  buf::Buffer owned = std::move(b);
  auto n = co_await WriteTo(owned.Bytes(), to);
  if (!n) co_return std::unexpected(n.error());
  co_return Result<void>{};
}

Task<Result<PacketRead>> NetPacketConn::WaitReadFrom() {
  PacketRead r{buf::NewPacket(), {}};
  auto from = co_await ReadPacket(r.data);
  if (!from) co_return std::unexpected(from.error());
  r.from = std::move(*from);
  co_return r;
}

}  // namespace lunvo
