#include "callback/callback_conn.h"

namespace lunvo::common::callback {

void FirstWriteCallBackConn::afterWrite(const Error& err) {
  // Writes come from one task at a time; the flag is atomic only for the unwrap query.
  if (written_.exchange(true)) return;
  if (callback_) callback_(err);
}

Task<Result<size_t>> FirstWriteCallBackConn::Write(std::span<const std::byte> b) {
  auto r = co_await inner_->Write(b);
  afterWrite(r ? Error() : r.error());
  co_return r;
}

Task<Result<void>> FirstWriteCallBackConn::WriteBuffer(buf::Buffer&& b) {
  buf::Buffer owned = std::move(b);
  auto r = co_await inner_->WriteBuffer(std::move(owned));
  afterWrite(r ? Error() : r.error());
  co_return r;
}

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr&& conn, FirstWriteCallBackConn::Fn callback) {
  return std::make_unique<FirstWriteCallBackConn>(std::move(conn), std::move(callback));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr&& conn, std::function<void()> closeFunc) {
  return std::make_unique<CloseCallbackConn>(std::move(conn), std::move(closeFunc));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr&& conn, std::function<void()> closeFunc) {
  return std::make_unique<CloseCallbackPacketConn>(std::move(conn), std::move(closeFunc));
}

}  // namespace lunvo::common::callback
