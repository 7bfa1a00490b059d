#include "transport/v2rayplugin/mux.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/base/netip.h"
#include "common/base/async_lock.h"
#include "common/net/forwarding_conn.h"
#include "common/net/helpers.h"
#include "transport/v2rayplugin/read_ahead.h"

namespace lunvo::transport::v2rayplugin {

namespace {

constexpr size_t kMaxMeta = 512;
constexpr size_t kMaxData = 65535;  // the data length field is 16 bits

void put16(std::vector<std::byte>& v, size_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xff));
}

class mux final : public common::net::SharedForwardingConn {
public:
  mux(NetConnPtr&& c, const MuxOption& o)
      : BasicForwardingConn(std::move(c)), pending_(MuxNewFrame(o)), id_(o.ID),
        writeMu_(std::make_unique<AsyncMutex>(inner_->GetExecutor())) {}
  ~mux() override { (void)Close(); }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_) co_return Fail(errors::NetClosed());
    // Writers take turns through the lock; Close takes it for good when it sends the End frame,
    // and finding it taken leaves the End frame out rather than cut it into a frame on its way.
    if (!writeMu_->TryLock()) {  // a free lock is taken without a hop
      co_await QuietCancellation();
      const bool locked = co_await writeMu_->Lock();
      if (!locked) co_return Fail(closed_ ? errors::NetClosed() : errors::Canceled());
    }
    std::vector<std::byte> out = std::move(pending_);
    pending_.clear();
    size_t done = 0;
    do {  // larger writes go as several Keep frames
      const size_t n = std::min(kMaxData, b.size() - done);
      put16(out, 4);
      put16(out, id_);
      out.push_back(std::byte{0x02});
      out.push_back(std::byte{0x01});
      put16(out, n);
      out.insert(out.end(), b.begin() + long(done), b.begin() + long(done + n));
      done += n;
    } while (done < b.size());
    auto w = co_await inner_->Write(out);
    writeMu_->Unlock();
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    while (remain_ == 0) {
      // Kept in a member, so a read that fails inside data being skipped goes on skipping it.
      while (skip_ > 0) {
        if (auto f = co_await in_.fill(*inner_, 1); !f) {
          co_return Fail(f.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : f.error());
        }
        const size_t n = std::min(skip_, in_.buffered());
        in_.consume(n);
        skip_ -= n;
      }
      // A frame's head (lengths and metadata) is taken from the buffer only once it is whole
      // there: a read that fails or is cancelled while waiting for the rest (which moves no
      // byte) leaves it for the next call, and the session stays in step.
      if (auto f = co_await in_.fill(*inner_, 2); !f) co_return Fail(f.error());
      const size_t metaLen = size_t(uint8_t(in_.avail()[0])) << 8 | uint8_t(in_.avail()[1]);
      if (metaLen > kMaxMeta) co_return Fail("invalid metalen");
      if (metaLen < 4) co_return Fail("invalid metalen");
      if (auto f = co_await in_.fill(*inner_, 2 + metaLen); !f) co_return Fail(f.error());
      const uint8_t status = uint8_t(in_.avail()[4]), option = uint8_t(in_.avail()[5]);
      const size_t head = 2 + metaLen + (option & 0x01 ? 2 : 0);
      if (auto f = co_await in_.fill(*inner_, head); !f) co_return Fail(f.error());
      const auto h = in_.avail();
      const size_t dataLen = option & 0x01 ? size_t(uint8_t(h[head - 2])) << 8 | uint8_t(h[head - 1]) : 0;
      // The End frame stays in the buffer: every later read ends the same way.
      if (status == 0x03) co_return Fail(errors::EOF_());  // the peer ended the session
      in_.consume(head);
      // A keep-alive (or anything without data for us): its data, if any, is dropped.
      if (status == 0x04 || dataLen == 0) {
        skip_ = dataLen;
        continue;
      }
      remain_ = dataLen;
    }
    const size_t want = std::min(b.size(), remain_);
    if (in_.buffered() > 0) {
      const size_t n = in_.take(b.first(want));
      remain_ -= n;
      co_return n;
    }
    auto n = co_await inner_->Read(b.first(want));
    if (!n) co_return Fail(n.error().Is(errors::EOF_()) ? errors::UnexpectedEOF() : n.error());
    if (*n == 0) co_return Fail(errors::UnexpectedEOF());
    remain_ -= *n;
    co_return *n;
  }

  // Sends the End frame under a short write deadline when no write is under way, then closes
  // the carrier; the caller never waits for either. A session whose New frame never went out
  // (nothing was written) is unknown to the peer, so it gets no End frame either.
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    auto ex = inner_->GetExecutor();
    const bool idle = ex && writeMu_->TryLock();
    writeMu_->Close();
    if (!idle || !pending_.empty()) return inner_->Close();  // holding the lock, pending_ is ours
    std::vector<std::byte> end;
    put16(end, 4);
    put16(end, id_);
    end.push_back(std::byte{0x03});
    end.push_back(std::byte{0x00});
    common::net::SendLastThenClose(inner_, std::move(end), std::chrono::seconds(1));
    return {};
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return NetConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer&& b) override { return NetConn::WriteBuffer(std::move(b)); }

private:
  // Write side (the carrier, inner_, is shared with the task that sends the End frame).
  std::vector<std::byte> pending_;
  uint16_t id_;
  std::unique_ptr<AsyncMutex> writeMu_;  // held by a write, or for good by the End frame
  std::atomic<bool> closed_{false};
  // Read side (one reader at a time).
  size_t remain_ = 0;  // data bytes of the current frame not yet handed out
  size_t skip_ = 0;    // data bytes of a frame without data for us still to pass over
  readAhead in_{4096};  // more than the longest head (2 + 512 + 2)
};

}  // namespace

std::vector<std::byte> MuxNewFrame(const MuxOption& o) {
  std::vector<std::byte> v;
  put16(v, 0);
  put16(v, o.ID);
  v.push_back(std::byte{0x01});
  v.push_back(std::byte{0x00});
  v.push_back(std::byte(o.Type == "udp" ? 0x02 : 0x01));
  put16(v, o.Port);
  auto ip = IpAddr::Parse(o.Host);
  if (ip && (ip->Is4() || ip->Is4In6())) {
    v.push_back(std::byte{0x01});
    const IpAddr v4 = ip->Unmap();  // named: Bytes() views the address it is called on
    for (auto b : v4.Bytes()) v.push_back(std::byte(b));
  } else if (ip) {
    v.push_back(std::byte{0x03});
    for (auto b : ip->Bytes()) v.push_back(std::byte(b));
  } else {
    v.push_back(std::byte{0x02});
    v.push_back(std::byte(std::min<size_t>(o.Host.size(), 255)));
    for (size_t i = 0; i < std::min<size_t>(o.Host.size(), 255); ++i) v.push_back(std::byte(o.Host[i]));
  }
  const size_t meta = v.size() - 2;
  v[0] = std::byte(meta >> 8);
  v[1] = std::byte(meta & 0xff);
  return v;
}

NetConnPtr NewMux(NetConnPtr&& conn, const MuxOption& option) { return std::make_unique<mux>(std::move(conn), option); }

}  // namespace lunvo::transport::v2rayplugin
