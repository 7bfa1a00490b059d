/*
 * Turns reads of arbitrary size into single packets by looping between the frame reader and the
 * connection, and writes each packet as one frame.
 */
#include "transport/openvpn/packet_io.h"

namespace lunvo::transport::openvpn {

Task<Result<Bytes>> StreamPacketIO::ReadPacket() {
  for (;;) {
    if (auto p = frames_.Next()) co_return std::move(*p);
    if (err_) {
      // Reported once; a caller that goes on reads the stream afresh from its next read.
      frames_ = TCPFrameReader{};
      co_return Fail(std::exchange(err_, Error{}));
    }
    if (in_.empty()) in_.resize(kReadSize);
    auto n = co_await conn_->Read(in_);
    // A read of zero bytes counts as the end of the stream, just like EOF_.
    if (!n || *n == 0) {
      const bool eof = !n ? n.error().Is(errors::EOF_()) : true;
      if (!eof) co_return Fail(n.error());
      co_return Fail(frames_.Partial() == 0 ? errors::EOF_() : errors::UnexpectedEOF());
    }
    // Feed can fail and still have queued whole frames, so the error waits in err_ until Next has
    // given them out.
    err_ = frames_.Feed(std::span(reinterpret_cast<const uint8_t*>(in_.data()), *n));
  }
}

Task<Result<void>> StreamPacketIO::WritePacket(std::span<const uint8_t> packet) {
  auto frame = EncodeTCPFrame(packet);
  if (!frame) co_return Fail(frame.error());
  auto w = co_await conn_->Write(std::as_bytes(std::span(*frame)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace lunvo::transport::openvpn
