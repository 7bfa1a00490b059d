// "random_head": a random preamble with a CRC, then a plain stream once the server answered.
// Data written before the server's preamble arrived is held and sent, in order, by the read
// that swallows that preamble.
#include <cstring>
#include <mutex>

#include "common/net/forwarding_conn.h"
#include "transport/ssr/obfs/internal.h"
#include "transport/ssr/tools/tools.h"

namespace lunvo::transport::ssr::obfs {

namespace {

using tools::Bytes;

class randomHead final : public Obfs {
public:
  NetConnPtr StreamConn(NetConnPtr&& conn) const override;
};

class randomHeadConn final : public common::net::ForwardingConn {
public:
  using BasicForwardingConn::BasicForwardingConn;

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    Bytes preamble;
    {
      std::lock_guard lock(mu_);
      if (!rawSent_) {
        const auto* p = reinterpret_cast<const uint8_t*>(b.data());
        held_.insert(held_.end(), p, p + b.size());
        if (sentHeader_) return heldWrite(b.size());
        sentHeader_ = true;
        preamble = tools::SecureRandomBytes(tools::RandIntn(96) + 4);
        tools::PutLE32(preamble, ~tools::Crc32(preamble));
      }
    }
    if (preamble.empty()) return inner_->Write(b);
    return writePreamble(std::move(preamble), b.size());
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!rawRecv_) {
      std::vector<std::byte> chunk(kReadSize);
      // The server's preamble carries nothing for us; a failed read of it is the stream's error.
      auto n = co_await inner_->Read(chunk);
      if (!n) co_return Fail(n.error());
      rawRecv_ = true;
      if (auto f = co_await flush(); !f) co_return Fail(f.error());
    }
    co_return co_await inner_->Read(b);
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  static Task<Result<size_t>> heldWrite(size_t n) { co_return n; }

  Task<Result<size_t>> writePreamble(Bytes preamble, size_t n) {
    auto w = co_await inner_->Write(std::as_bytes(std::span(preamble)));
    if (!w) co_return Fail(w.error());
    co_return n;
  }

  // Sends what was held; writes that arrive meanwhile are held too and go out after it.
  Task<Result<void>> flush() {
    for (;;) {
      Bytes out;
      {
        std::lock_guard lock(mu_);
        if (held_.empty()) {
          rawSent_ = true;
          co_return Result<void>{};
        }
        out.swap(held_);
      }
      if (auto w = co_await inner_->Write(std::as_bytes(std::span(out))); !w) co_return Fail(w.error());
    }
  }

  std::mutex mu_;
  bool sentHeader_ = false;  // guarded by mu_
  bool rawSent_ = false;     // guarded by mu_
  Bytes held_;               // guarded by mu_
  bool rawRecv_ = false;     // the reading side's own
};

NetConnPtr randomHead::StreamConn(NetConnPtr&& conn) const { return std::make_unique<randomHeadConn>(std::move(conn)); }

}  // namespace

ObfsPtr newRandomHead(const Base&) { return std::make_shared<randomHead>(); }

}  // namespace lunvo::transport::ssr::obfs
