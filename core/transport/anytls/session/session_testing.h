#pragma once
// What the session and pool tests share: a connection that records every write, a raw peer that
// speaks frames by hand, and a server session that echoes each stream. Test-only.

#include <mutex>
#include <vector>

#include "common/base/testing/testing.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/read_full.h"
#include "transport/anytls/session/frame.h"
#include "transport/anytls/session/session.h"

namespace lunvo::transport::anytls::session::testing {

inline asio::any_io_executor ex() { return DefaultRuntime().executor(); }

// Keeps each write as one record; reads wait until Close.
class RecordingConn final : public common::base::testing::InertConn<> {
public:
  RecordingConn() : ev_(std::make_shared<common::net::deadline::Event>(ex())) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override {
    co_await ev_->Wait();
    co_return Fail(errors::EOF_());
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    std::lock_guard lk(*mu_);
    records_->emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override {
    ev_->Set();
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ex(); }
  // Shared with the test, which keeps it after the session took the connection.
  std::shared_ptr<std::vector<std::vector<std::byte>>> records_ = std::make_shared<std::vector<std::vector<std::byte>>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();

private:
  std::shared_ptr<common::net::deadline::Event> ev_;
};

struct Frame {
  uint8_t cmd;
  uint32_t sid;
  std::string data;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Splits bytes into frames (every command's length counted as data); a cut frame is an error.
inline std::optional<std::vector<Frame>> SplitFrames(std::span<const std::byte> b) {
  std::vector<Frame> out;
  while (!b.empty()) {
    if (b.size() < kHeaderSize) return std::nullopt;
    const auto h = ParseHeader(b.first<kHeaderSize>());
    if (b.size() < kHeaderSize + h.Length) return std::nullopt;
    out.push_back({h.Cmd, h.StreamID, common::base::testing::text(b.subspan(kHeaderSize, h.Length))});
    b = b.subspan(kHeaderSize + h.Length);
  }
  return out;
}

inline std::vector<std::byte> FrameBytes(uint8_t cmd, uint32_t sid, std::string_view data) {
  std::vector<std::byte> out;
  AppendFrame(out, cmd, sid, common::base::testing::bytes(data));
  return out;
}

// Reads one frame (its length as data) within d; "eof" for a clean end, nullopt on time-out.
inline Task<std::optional<Frame>> ReadFrame(NetConn& c, std::chrono::milliseconds d) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + d);
  std::array<std::byte, kHeaderSize> hdr{};
  auto r = co_await common::net::ReadFull(c, hdr);
  if (!r) {
    if (r.error().Timeout()) co_return std::nullopt;
    co_return Frame{255, 0, "eof"};
  }
  const auto h = ParseHeader(hdr);
  std::vector<std::byte> data(h.Length);
  if (h.Length) {
    auto d2 = co_await common::net::ReadFull(c, data);
    if (!d2) co_return Frame{255, 0, "eof"};
  }
  co_return Frame{h.Cmd, h.StreamID, common::base::testing::text(data)};
}

// Echoes everything a stream sends until it ends.
inline Task<void> Echo(StreamPtr s) {
  std::vector<std::byte> buf(40000);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n || *n == 0) break;
    auto w = co_await s->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)s->Close();
}

inline void EchoStream(StreamPtr s) {
  auto e = s->GetExecutor();
  asio::co_spawn(e, Echo(std::move(s)), logOnError);
}

}  // namespace lunvo::transport::anytls::session::testing
