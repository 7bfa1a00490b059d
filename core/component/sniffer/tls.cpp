/*
 * Finds the server name in a TLS ClientHello. SniffTLS checks and strips the record header and
 * passes the record body to ReadClientHello, which can also be given a bare handshake message.
 * That function narrows one span field by field, testing each length before it cuts.
 */
#include "component/sniffer/tls.h"

namespace lunvo::component::sniffer {

namespace {

uint8_t u8(std::span<const std::byte> b, size_t i) { return static_cast<uint8_t>(b[i]); }
// Big-endian and without a bounds check: callers must have made sure that i + 1 is inside the
// span.
size_t u16(std::span<const std::byte> b, size_t i) {
  return static_cast<size_t>(u8(b, i)) << 8 | u8(b, i + 1);
}

}  // namespace

Result<std::string> ReadClientHello(std::span<const std::byte> h) {
  // type(1) length(3) version(2) random(32) session id length(1)
  if (h.size() < 42) return Fail(ErrNoClue());
  // Offset 38 is 1 + 3 + 2 + 32, the fields before the session id length.
  const size_t sessionLen = u8(h, 38);
  if (sessionLen > 32) return Fail(ErrNoClue());
  if (h.size() < 39 + sessionLen) return Fail(ErrNoClue());
  auto rest = h.subspan(39 + sessionLen);
  if (rest.size() < 2) return Fail(ErrNoClue());

  const size_t cipherLen = u16(rest, 0);
  if (cipherLen % 2 == 1 || rest.size() - 2 < cipherLen) return Fail(ErrNotClientHello());
  rest = rest.subspan(2 + cipherLen);

  if (rest.empty()) return Fail(ErrNoClue());
  const size_t compressionLen = u8(rest, 0);
  rest = rest.subspan(1);
  if (rest.size() < compressionLen) return Fail(ErrNoClue());
  rest = rest.subspan(compressionLen);

  if (rest.size() < 2) return Fail(ErrNotClientHello());
  const size_t extensionsLen = u16(rest, 0);
  rest = rest.subspan(2);
  // Must match exactly, so trailing bytes after the extensions are refused as well as missing
  // ones.
  if (extensionsLen != rest.size()) return Fail(ErrNotClientHello());

  while (!rest.empty()) {
    if (rest.size() < 4) return Fail(ErrNotClientHello());
    const size_t type = u16(rest, 0);
    const size_t len = u16(rest, 2);
    rest = rest.subspan(4);
    if (rest.size() < len) return Fail(ErrNotClientHello());
    if (type == 0) {
      auto ext = rest.first(len);
      if (len < 2 || u16(ext, 0) != len - 2) return Fail(ErrNotClientHello());
      auto names = ext.subspan(2);
      while (!names.empty()) {
        if (names.size() < 3) return Fail(ErrNotClientHello());
        const uint8_t nameType = u8(names, 0);
        const size_t nameLen = u16(names, 1);
        names = names.subspan(3);
        if (names.size() < nameLen) return Fail(ErrNotClientHello());
        if (nameType == 0) {
          std::string name(reinterpret_cast<const char*>(names.data()), nameLen);
          // A name with a trailing dot is an error, but an empty name is returned as it is.
          if (!name.empty() && name.back() == '.') return Fail(ErrNotClientHello());
          return name;
        }
        names = names.subspan(nameLen);
      }
    }
    rest = rest.subspan(len);
  }
  // Reached when the extensions are well formed but hold no host name entry.
  return Fail(ErrNotTLSHeader());
}

Result<std::string> SniffTLS(std::span<const std::byte> data) {
  if (data.size() < 5) return Fail(ErrNoClue());
  if (u8(data, 0) != 22 || u8(data, 1) != 3) return Fail(ErrNotTLSHeader());
  const size_t recordLen = u16(data, 3);
  // Reports the total needed, header included: a record of 512 bytes asks for 517.
  if (data.size() < 5 + recordLen) return Fail(NeedAtLeastData(5 + recordLen, ErrNoClue()));
  return ReadClientHello(data.subspan(5, recordLen));
}

}  // namespace lunvo::component::sniffer
