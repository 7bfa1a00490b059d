/*
 * Builds and parses padded frames, cuts long writes into pieces that fit a frame, and inspects the
 * first inner packets to judge whether they belong to a TLS 1.3 session that may go direct. The
 * frame functions keep no state; the one-time UUID lives in a slot the caller owns. The inspection
 * is cumulative: each call adds to one record under the mutex, so the parts of a split server
 * hello must be fed in order, and the verdict is final once the packet budget reaches zero.
 */
#include "transport/vless/vision/frame.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"

namespace lunvo::transport::vless::vision {
namespace {

constexpr std::array<std::byte, 3> kServerHandshake{std::byte{0x16}, std::byte{0x03}, std::byte{0x03}};
constexpr std::array<std::byte, 2> kClientHandshake{std::byte{0x16}, std::byte{0x03}};
constexpr std::array<std::byte, 3> kApplicationData{std::byte{0x17}, std::byte{0x03}, std::byte{0x03}};
// The form a server hello uses: extension type 0x002b, length 2, version 0x0304. A client hello
// puts a list length before its versions, so this pattern does not match its extension.
constexpr std::array<std::byte, 6> kTLS13SupportedVersions{std::byte{0x00}, std::byte{0x2B}, std::byte{0x00},
                                                           std::byte{0x02}, std::byte{0x03}, std::byte{0x04}};
constexpr size_t npos = size_t(-1);

template <size_t N>
size_t find(std::span<const std::byte> b, const std::array<std::byte, N>& pat) {
  auto it = std::search(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? npos : size_t(it - b.begin());
}

size_t findLast(std::span<const std::byte> b, const std::array<std::byte, 3>& pat) {
  auto it = std::find_end(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? npos : size_t(it - b.begin());
}

uint8_t at(std::span<const std::byte> b, size_t i) { return uint8_t(b[i]); }

}  // namespace

uint16_t PaddingLength(size_t content, bool longPadding, uint32_t draw) {
  // This also keeps the subtraction below from wrapping: content is at most 899 there, so long
  // padding lies between 1 and 1399 and fits 16 bits.
  if (content >= kLongPaddingFloor) return 0;
  if (longPadding) return uint16_t(draw % kLongPaddingSpan + kLongPaddingFloor - content);
  return uint16_t(draw % kShortPaddingSpan);
}

void AppendFrame(std::vector<std::byte>& out, uint8_t command, std::span<const std::byte> content, uint16_t padding,
                 std::vector<std::byte>& uuidSlot) {
  // content must not point into out, whose storage may move here. Its length must fit the 16-bit
  // field; the pieces from ReshapeLengths, at most 8171 bytes, do.
  out.reserve(out.size() + uuidSlot.size() + kHeaderSize + content.size() + padding);
  out.insert(out.end(), uuidSlot.begin(), uuidSlot.end());
  uuidSlot.clear();
  const size_t c = content.size();
  const std::byte h[kHeaderSize] = {std::byte(command), std::byte(c >> 8), std::byte(c), std::byte(padding >> 8),
                                    std::byte(padding)};
  out.insert(out.end(), std::begin(h), std::end(h));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding);
}

FrameHeader ParseHeader(std::span<const std::byte, kHeaderSize> b) {
  return {uint8_t(b[0]), uint16_t(uint16_t(b[1]) << 8 | uint16_t(b[2])), uint16_t(uint16_t(b[3]) << 8 | uint16_t(b[4]))};
}

std::vector<size_t> ReshapeLengths(std::span<const std::byte> b) {
  if (b.size() < kReshapeLimit) return {b.size()};
  std::vector<size_t> out;
  while (b.size() >= kReshapeLimit) {
    // The search covers the whole rest, so a last header beyond the limit gives a 4096-byte cut
    // even if an earlier header would fit. The lower bound also rejects a header at offset 0,
    // which the previous cut may leave in front; accepting it would add empty pieces forever.
    const size_t last = findLast(b, kApplicationData);
    const size_t cut = (last != npos && last >= kFirstHeaderSize && last <= kReshapeLimit) ? last : 4096;
    out.push_back(cut);
    b = b.subspan(cut);
  }
  out.push_back(b.size());
  return out;
}

std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return "";
  }
}

TLSFilter::State TLSFilter::Get() const {
  std::lock_guard lk(mu_);
  return s_;
}

void TLSFilter::Filter(std::span<const std::byte> b) {
  std::lock_guard lk(mu_);
  State& s = s_;
  if (s.packetsToFilter <= 0) return;
  --s.packetsToFilter;
  size_t i = find(b, kServerHandshake);
  if (i != npos) {
    if (b.size() > i + 5) {
      // find returned the first match, so a match at the front means i is 0 and offset 5 below is
      // the same byte as i + 5.
      if (b.size() >= 3 && std::equal(kServerHandshake.begin(), kServerHandshake.end(), b.begin())) {
        s.isTLS = true;
        if (at(b, 5) == 2) {  // server hello
          // The length field leaves out the 5-byte record header, so 5 is added to count from
          // offset i: a length of 122 gives 127.
          s.remainingServerHello = uint16_t((uint16_t(at(b, i + 3)) << 8 | at(b, i + 4)) + 5);
          s.isTLS12orAbove = true;
          if (b.size() - i >= 79 && s.remainingServerHello >= 79) {
            const size_t sid = at(b, i + 43);
            // The session id length moves the suite: with 32 bytes it sits at i + 76, with none at
            // i + 44. The bound check covers ids longer than the 79-byte test allows for.
            if (i + 44 + sid + 2 <= b.size()) s.cipher = uint16_t(uint16_t(at(b, i + 44 + sid)) << 8 | at(b, i + 45 + sid));
          }
        }
      }
    }
  } else {
    i = find(b, kClientHandshake);
    if (i != npos && b.size() > i + 5 && at(b, i + 5) == 1) s.isTLS = true;  // client hello
  }
  if (s.remainingServerHello > 0) {
    const size_t start = i == npos ? 0 : i;
    std::span<const std::byte> inspected;
    // The record runs past this packet: search what is here and carry the remainder over, so that
    // the next call goes on from there.
    if (start + s.remainingServerHello > b.size()) {
      inspected = b.subspan(std::min(start, b.size()));
      s.remainingServerHello = uint16_t(s.remainingServerHello - inspected.size());
    } else {
      inspected = b.subspan(start, s.remainingServerHello);
      s.remainingServerHello = 0;
    }
    if (find(inspected, kTLS13SupportedVersions) != npos) {
      const std::string_view name = CipherSuiteName(s.cipher);
      // The suite must have been read by now; if it was not, cipher is 0, has no name, and direct
      // mode stays off.
      s.enableXTLS = !name.empty() && s.cipher != 0x1305;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", b.size(), name);
      s.packetsToFilter = 0;
      return;
    }
    if (s.remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", b.size());
      s.packetsToFilter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}", b.size(),
                 s.remainingServerHello);
  }
  if (s.packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
}

}  // namespace lunvo::transport::vless::vision
