#pragma once
// The AnyTLS padding scheme: a small text that client and server share and that decides the
// sizes of the records a session's first writes are cut into, and the key/value text codec its
// settings frames use too.
//
// Key/value text: one "key=value" line per entry, lines joined by a single line feed and no
// line feed after the last; a line is split at its first "=" (the value keeps any further
// "="), a line without "=" is ignored, a later key replaces an earlier one, nothing is trimmed.
//
// Scheme text: "stop=<n>" (the first packet number no longer padded) and "<packet>=<parts>",
// each part a size range "lo-hi" (a size from lo to hi - 1; equal bounds give exactly that
// size) or "c", the check mark (stop here when the write has no payload left). A text without
// any entry or without an integer "stop" is no scheme.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/atomic_shared_ptr.h"

namespace lunvo::transport::anytls::padding {

using StringMap = std::map<std::string, std::string>;

// Entries in key order (peers parse by key, so any order is valid).
std::string ToBytes(const StringMap& m);
StringMap StringMapFromBytes(std::string_view text);

// A check mark in a list of record sizes.
inline constexpr int64_t kCheckMark = -1;

// The built-in scheme (137 bytes).
extern const std::string_view kDefaultScheme;

struct Factory {
  StringMap scheme;
  std::string RawScheme;  // exactly as received
  uint32_t Stop = 0;
  std::string Md5;  // of RawScheme, 32 lower-case hexadecimal digits

  // The record sizes of packet pkt: positive sizes and check marks in the order of its parts,
  // drawn anew on every call from the cryptographic random source; empty without a line for
  // pkt. Parts that do not parse are skipped.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;
};
using FactoryPtr = std::shared_ptr<const Factory>;

// The parsed scheme, or null when text is no scheme.
FactoryPtr NewPaddingFactory(std::string_view text);

// The current scheme of a client (for all its sessions and preambles) or of a server. A reader
// loads it once per use; a replacement never changes a factory already loaded.
class Holder {
public:
  FactoryPtr Load() const { return p_.load(); }
  void Store(FactoryPtr f) { p_.store(std::const_pointer_cast<Factory>(std::move(f))); }

private:
  AtomicSharedPtr<Factory> p_;
};
using HolderPtr = std::shared_ptr<Holder>;

// Parses text and stores it in holder; false (holder unchanged) when it is no scheme.
bool UpdatePaddingScheme(std::string_view text, Holder& holder);

// A holder with the built-in scheme installed.
HolderPtr NewDefaultHolder();

}  // namespace lunvo::transport::anytls::padding
