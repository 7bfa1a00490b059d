#include "transport/v2rayplugin/mux.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "common/base/netip.h"
#include "common/mux/mux.h"

namespace lunvo::transport::v2rayplugin {

namespace {

constexpr size_t kMaxMeta = 512;
constexpr size_t kMaxData = 65535;  // the data length field is 16 bits

void put16(std::vector<std::byte>& v, size_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xff));
}

namespace mux = common::mux;

constexpr uint32_t kStream = 1;                  // the session's one stream
constexpr int64_t kReceiveCap = 256 * 1024;      // unread bytes before the carrier waits

std::vector<std::byte> endFrame(uint16_t id) {
  std::vector<std::byte> end;
  put16(end, 4);
  put16(end, id);
  end.push_back(std::byte{0x03});
  end.push_back(std::byte{0x00});
  return end;
}

// The client's frames on the toolkit's session, which carries exactly one stream: the New frame
// goes out in front of the first data, every write is a Keep frame with data, Keep frames' data
// (whatever their id) is the stream's, an End frame ends it and everything after it is ignored.
// Closing the stream ends the session: its End frame (once the New frame went out) goes out as
// the farewell, bounded by the session's 1 s farewell deadline.
class Protocol final : public mux::Protocol {
public:
  explicit Protocol(const MuxOption& o) : newFrame_(MuxNewFrame(o)), id_(o.ID) {}

  Result<void> Feed(std::span<const std::byte> in, mux::Session& s) override {
    while (!in.empty() && !ended_) {
      if (remain_ > 0) {
        // Data is handed on as it comes, so a frame cut short still gives what arrived.
        const size_t k = std::min(remain_, in.size());
        if (!skip_) {
          if (auto st = s.Find(kStream)) (void)st->Receive(mux::Frame(in.begin(), in.begin() + long(k)));
        }
        remain_ -= k;
        in = in.subspan(k);
        continue;
      }
      const size_t k = std::min(need_ - head_.size(), in.size());
      head_.insert(head_.end(), in.begin(), in.begin() + long(k));
      in = in.subspan(k);
      if (head_.size() < need_) continue;
      if (need_ == 2) {
        const size_t metaLen = size_t(uint8_t(head_[0])) << 8 | uint8_t(head_[1]);
        if (metaLen > kMaxMeta || metaLen < 4) return Fail("invalid metalen");
        need_ = 2 + metaLen;
        continue;
      }
      const uint8_t status = uint8_t(head_[4]), option = uint8_t(head_[5]);
      if ((option & 0x01) && !lengthPending_) {
        lengthPending_ = true;
        need_ += 2;
        continue;
      }
      // Metadata is skipped by its declared length whatever its content.
      const size_t dataLen = lengthPending_ ? size_t(uint8_t(head_[need_ - 2])) << 8 | uint8_t(head_[need_ - 1]) : 0;
      head_.clear();
      need_ = 2;
      lengthPending_ = false;
      if (status == 0x03) {  // the peer ended the session
        ended_ = true;
        if (auto st = s.Find(kStream)) st->PeerEnd();
        break;
      }
      // A keep-alive (or anything without data for us): its data, if any, is dropped.
      skip_ = status == 0x04;
      remain_ = dataLen;
    }
    return {};
  }

  mux::Frame OpenFrame(uint32_t) const override { return {}; }
  mux::Frame DataFrame(uint32_t, std::span<const std::byte> b) const override {
    std::vector<std::byte> out;
    if (!newSent_.exchange(true)) out = newFrame_;
    put16(out, 4);
    put16(out, id_);
    out.push_back(std::byte{0x02});
    out.push_back(std::byte{0x01});
    put16(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  void StreamClosed(mux::Session& s, uint32_t, bool) const override { s.Close(errors::NetClosed(), true); }
  // A session whose New frame never went out is unknown to the peer and gets no End frame.
  std::optional<mux::Frame> GoAwayFrame(bool protocolError) const override {
    if (protocolError || !newSent_.load()) return std::nullopt;
    return endFrame(id_);
  }
  std::optional<Error> CarrierReadFailed(const Error& e, mux::Session& s) override {
    // A carrier read that timed out moved no byte: the stream's read fails, the session stays
    // in step and reads on.
    if (e.Is(errors::DeadlineExceeded())) {
      if (auto st = s.Find(kStream)) {
        st->Interrupt(e);
        return std::nullopt;
      }
    }
    const bool inFrame = !ended_ && (!head_.empty() || remain_ > 0);
    if (inFrame && e.Is(errors::EOF_())) return errors::UnexpectedEOF();
    return e;
  }

private:
  const std::vector<std::byte> newFrame_;
  const uint16_t id_;
  mutable std::atomic<bool> newSent_{false};
  // Reader task only: the head being gathered, then the data of its frame.
  std::vector<std::byte> head_;
  size_t need_ = 2;              // head bytes the current step wants
  bool lengthPending_ = false;   // the head goes on with a data length
  size_t remain_ = 0;            // data bytes of the current frame still to come
  bool skip_ = false;            // they are dropped
  bool ended_ = false;           // the End frame came
};

mux::SessionConfig sessionConfig() {
  mux::SessionConfig c;
  c.FirstId = kStream;
  c.ReceiveCap = kReceiveCap;
  c.FarewellTimeout = std::chrono::seconds(1);
  c.Stream.MaxFrameData = kMaxData;
  // After the peer's End every read ends the same way; our writes go on until we close.
  c.Stream.PeerEndBeforeClose = true;
  c.Stream.WriteAfterPeerEnd = true;
  return c;
}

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

NetConnPtr NewMux(NetConnPtr&& conn, const MuxOption& option) {
  auto s = mux::Session::Start(std::move(conn), std::make_unique<Protocol>(option), sessionConfig());
  // A fresh session is neither going away nor out of ids; one whose carrier already failed
  // gives a stream that fails with the carrier's error.
  auto stream = s->OpenWithoutFrame();
  return std::move(*stream);
}

}  // namespace lunvo::transport::v2rayplugin
