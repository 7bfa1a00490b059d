/*
 * Carries a stream in padded frames at first, then drops the framing and can move each direction
 * from the outer TLS layer to the connection below it. Reading and writing switch separately: a
 * command read from the peer ends the unframing, while writeFramed picks its command from what
 * filter_ has learned of the content in both directions. After End a direction goes on unframed
 * through inner_; after Direct it uses raw_, if there is one. NewConn finds the TLS layer that
 * supplies raw_.
 */
#include "transport/vless/vision/conn.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <typeinfo>

#include "common/net/read_full.h"
#include "common/utils/uuid.h"
#include "log/log.h"

namespace lunvo::transport::vless::vision {
namespace {

constexpr size_t kReadChunk = 8192;

uint32_t draw() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

bool startsApplicationData(std::span<const std::byte> b) {
  return b.size() > 6 && b[0] == std::byte{0x17} && b[1] == std::byte{0x03} && b[2] == std::byte{0x03};
}

std::string uuidText(std::span<const std::byte> b) {
  common::utils::UUID u;
  std::memcpy(u.bytes.data(), b.data(), 16);
  return u.String();
}

}  // namespace

// Allocated and not freed, so the reference stays valid even while static objects are destroyed at
// exit.
const Error& ErrNoTLSLayer() {
  static const Error& e =
      *new Error(Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"));
  return e;
}

Conn::Conn(NetConnPtr&& vless, TLSLayer* tls, NetConn* raw, const std::array<uint8_t, 16>& uuid)
    : BasicForwardingConn(std::move(vless)), tls_(tls), raw_(raw), reader_(inner_.get()), writer_(inner_.get()), uuid_(uuid) {
  uuidSlot_.resize(kUUIDSize);
  std::memcpy(uuidSlot_.data(), uuid_.data(), kUUIDSize);
}

Conn::~Conn() { (void)Close(); }

NetConn* Conn::Upstream() const {
  return (writeDirect_ || readLastCommand_ == kCommandDirect) && raw_ ? raw_ : inner_.get();
}

Result<void> Conn::Close() {
  // A Direct command that was read counts here only after readProcess_ is cleared. Until then
  // bytes may still wait in the TLS layer, and the close goes through inner_ unless writing is
  // already direct.
  const bool direct = (!readProcess_ && readLastCommand_ == kCommandDirect) || writeDirect_;
  if (direct && raw_) return raw_->Close();
  return inner_->Close();
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (!readProcess_) co_return co_await reader_->Read(b);
  co_return co_await readFramed(b);
}

size_t Conn::takeHeld(std::span<std::byte> out) {
  const size_t n = std::min(out.size(), held_.size() - heldOff_);
  std::memcpy(out.data(), held_.data() + heldOff_, n);
  heldOff_ += n;
  if (heldOff_ == held_.size()) {
    held_.clear();
    held_.shrink_to_fit();
    heldOff_ = 0;
  }
  return n;
}

Task<Result<size_t>> Conn::readContent(std::span<std::byte> out) {
  // Content goes straight into the caller's buffer when it fits; a small buffer gets the rest
  // on its next calls.
  const size_t n = std::min(remainingContent_, std::max(out.size(), kReadChunk));
  // Holding happens only for buffers below kReadChunk, so held_ never exceeds 8192 bytes. With
  // 5000 bytes of content left and a buffer of 100, up to 5000 are read into held_ and 100 handed
  // out. The cap at remainingContent_ keeps the read out of the padding.
  const bool hold = out.size() < n;
  if (hold) held_.resize(n);
  std::span<std::byte> into = hold ? std::span<std::byte>(held_) : out.first(n);
  auto r = co_await reader_->Read(into);
  if (!r) {
    // A non-empty held_ means bytes to hand out, so the resized but unfilled buffer must go.
    if (hold) held_.clear();
    co_return std::unexpected(r.error());
  }
  remainingContent_ -= *r;
  filter_.Filter(into.first(*r));
  if (!hold) co_return *r;
  held_.resize(*r);
  co_return takeHeld(out);
}

Task<Result<size_t>> Conn::readFramed(std::span<std::byte> out) {
  for (;;) {
    // The order matters: held bytes are older than the remaining content, and the last command
    // applies only once its frame's content and padding are used up.
    if (!held_.empty()) co_return takeHeld(out);
    if (remainingContent_ > 0) co_return co_await readContent(out);
    if (remainingPadding_ > 0) {
      std::array<std::byte, 1500> sink;
      while (remainingPadding_ > 0) {
        auto r = co_await reader_->Read(std::span(sink).first(std::min(sink.size(), remainingPadding_)));
        if (!r) co_return std::unexpected(r.error());
        remainingPadding_ -= *r;
      }
    }
    if (!readProcess_) co_return co_await reader_->Read(out);
    switch (readLastCommand_.load()) {
      case kCommandContinue: {
        // Only the first frame has the UUID before its header. Progress sits in header_ and
        // headerGot_, which outlive this call, and headerGot_ is reset only after a full read.
        const size_t want = readFilterUUID_ ? kFirstHeaderSize : kHeaderSize;
        auto h = std::span(header_).first(want);
        if (auto r = co_await common::net::ReadFullFrom(*reader_, h, headerGot_); !r) {
          co_return std::unexpected(r.error());
        }
        headerGot_ = 0;
        if (readFilterUUID_) {
          readFilterUUID_ = false;
          if (std::memcmp(h.data(), uuid_.data(), kUUIDSize) != 0) {
            auto text = uuidText(h.first(kUUIDSize));
            log::Errorln("XTLS Vision server responded unknown UUID: {}", text);
            co_return std::unexpected(Error::New(fmt::format("XTLS Vision server responded unknown UUID: {}", text)));
          }
          h = h.subspan(kUUIDSize);
        }
        const FrameHeader fh = ParseHeader(h.first<kHeaderSize>());
        readLastCommand_ = fh.command;
        remainingContent_ = fh.content;
        remainingPadding_ = fh.padding;
        log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", fh.command, fh.content,
                     fh.padding);
        continue;
      }
      case kCommandEnd:
        // reader_ stays as it is: End stops the unframing, not the outer TLS layer. The next round
        // takes the plain read above the switch.
        readProcess_ = false;
        continue;
      case kCommandDirect: {
        // What the outer layer already holds comes first: bytes it has opened, then record
        // bytes it has received; only then the connection below it.
        size_t n = 0;
        if (tls_ && !inputDrained_) {
          n += tls_->TakeDecrypted(out);
          // Bytes are left over, and readProcess_ and the command are unchanged, so the next Read
          // comes back to this case for the rest.
          if (tls_->DecryptedPending() > 0) co_return n;
          inputDrained_ = true;
        }
        if (tls_ && !rawDrained_) {
          n += tls_->TakeUndecrypted(out.subspan(n));
          if (tls_->UndecryptedPending() > 0) co_return n;
          rawDrained_ = true;
        }
        if (raw_) reader_ = raw_;
        readProcess_ = false;
        log::Debugln("XTLS Vision direct read start");
        // Hands over the drained bytes at once; reading on would wait for the network while they
        // sit in out.
        if (n > 0) co_return n;
        continue;
      }
      default: {
        const int cmd = readLastCommand_.load();
        log::Debugln("XTLS Vision read unknown command: {}", cmd);
        co_return std::unexpected(Error::New(fmt::format("XTLS Vision read unknown command: {}", cmd)));
      }
    }
  }
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  if (!writeFilter_) co_return co_await writer_->Write(b);
  co_return co_await writeFramed(b);
}

Task<Result<size_t>> Conn::writeFramed(std::span<const std::byte> b) {
  out_.clear();
  // An empty write sends a frame of padding alone and returns 0, as it carries none of the
  // caller's bytes.
  if (b.empty()) {
    const uint16_t padding = PaddingLength(0, true, draw());
    AppendFrame(out_, kCommandContinue, {}, padding, uuidSlot_);
    log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", kCommandContinue, 0, padding);
    auto w = co_await writer_->Write(out_);
    if (!w) co_return std::unexpected(w.error());
    uuidSent_ = true;
    co_return size_t(0);
  }
  // The filter sees the whole buffer before it is cut, so even the first piece's command rests on
  // all of b.
  filter_.Filter(b);
  // Each piece goes to the layer below in a write of its own, so the outer TLS layer seals it in
  // a record of its own and the record sizes follow the padded frames, not the caller's writes.
  const auto lengths = ReshapeLengths(b);
  bool framing = true;
  size_t off = 0;
  for (const size_t len : lengths) {
    auto piece = b.subspan(off, len);
    off += len;
    // An earlier piece ended the framing, so the rest of this call goes out bare, through raw_ if
    // that piece switched writer_.
    if (!framing) {
      auto w = co_await writer_->Write(piece);
      if (!w) co_return std::unexpected(w.error());
      continue;
    }
    const auto st = filter_.Get();
    uint8_t cmd = kCommandContinue;
    if (st.isTLS && startsApplicationData(piece)) {
      cmd = st.enableXTLS ? kCommandDirect : kCommandEnd;
    } else if (!st.isTLS12orAbove && st.packetsToFilter <= 1) {
      // Without this end, traffic that never shows a TLS application data record would stay framed
      // for good.
      cmd = kCommandEnd;
    }
    const uint16_t padding = PaddingLength(piece.size(), st.isTLS, draw());
    out_.clear();
    AppendFrame(out_, cmd, piece, padding, uuidSlot_);
    log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", cmd, piece.size(), padding);
    auto w = co_await writer_->Write(out_);
    if (!w) co_return std::unexpected(w.error());
    uuidSent_ = true;
    if (cmd == kCommandContinue) continue;
    framing = false;
    writeFilter_ = false;
    if (cmd == kCommandDirect && raw_) {
      // The frame that announces it went through the outer layer; what follows does not.
      writer_ = raw_;
      writeDirect_ = true;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return b.size();
}

Result<NetConnPtr> NewConn(NetConnPtr&& vless, NetConn* below, const std::array<uint8_t, 16>& uuid) {
  TLSLayer* tls = nullptr;
  for (NetConn* c = below; c;) {
    // The walk goes on after a match, so the deepest TLSLayer it reaches wins. The cast comes
    // before the break, so a layer that ends the walk still counts.
    if (auto* t = dynamic_cast<TLSLayer*>(c)) tls = t;
    if (!c->ReaderReplaceable()) break;
    c = c->Upstream();
  }
  if (!tls) {
    log::Warnln("vision: not a valid supported TLS connection: {}", below ? typeid(*below).name() : "none");
    return Fail(ErrNoTLSLayer());
  }
  // Before the handshake is complete the version isn't settled, so this only warns; a finished one
  // must be TLS 1.3, which is 0x0304.
  if (!tls->HandshakeComplete()) {
    log::Warnln("vision: TLS connection not handshake complete: {}", typeid(*tls).name());
  } else if (tls->NegotiatedVersion() != 0x0304) {
    return Fail("XTLS Vision based on TLS 1.3 outer connection");
  }
  return std::make_unique<Conn>(std::move(vless), tls, tls->RecordConn(), uuid);
}

}  // namespace lunvo::transport::vless::vision
