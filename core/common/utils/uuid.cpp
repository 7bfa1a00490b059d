#include "common/utils/uuid.h"

#include <algorithm>
#include <atomic>
#include <random>

#include <pthread.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include "common/utils/hex.h"

namespace lunvo::common::utils {

namespace {

// 32 hexadecimal digits, optionally with the four dashes of the canonical form.
Result<UUID> parsePlain(std::string_view s) {
  const bool dashed = s.size() == 36;
  if (dashed && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) {
    return Failf("invalid UUID format (length {})", s.size());
  }
  UUID u;
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    const int hi = HexDigitValue(s[pos]);
    const int lo = HexDigitValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return Failf("invalid UUID format (length {})", s.size());
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The library's generator failed: fall back to the kernel's directly.
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return;
  std::random_device rd;
  for (size_t i = got; i < n; ++i) out[i] = static_cast<uint8_t>(rd());
}

// Random identifiers are made for every connection and every DNS question. The library's
// generator takes a lock per call, which busy servers contend on, so each thread draws a block
// at a time and hands it out. A forked child must not repeat its parent's identifiers: fork
// bumps a generation and a thread whose block is from an older generation draws a new one.
std::atomic<uint64_t> forkGeneration{0};

void idBytes(uint8_t* out, size_t n) {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  struct Block {
    uint8_t bytes[512];
    size_t used = sizeof(bytes);
    uint64_t generation = 0;
  };
  thread_local Block block;
  const uint64_t gen = forkGeneration.load(std::memory_order_relaxed);
  if (block.generation != gen) {
    block.used = sizeof(block.bytes);
    block.generation = gen;
  }
  while (n > 0) {
    if (block.used == sizeof(block.bytes)) {
      randomBytes(block.bytes, sizeof(block.bytes));
      block.used = 0;
    }
    const size_t take = std::min(n, sizeof(block.bytes) - block.used);
    std::copy_n(block.bytes + block.used, take, out);
    // Handed-out bytes are not kept where a later reader of this thread's memory could find them.
    std::fill_n(block.bytes + block.used, take, uint8_t{0});
    block.used += take;
    out += take;
    n -= take;
  }
}

void setVersion(UUID& u, uint8_t version) {
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
}

}  // namespace

std::string UUID::String() const {
  const auto& b = bytes;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                     b[13], b[14], b[15]);
}

UUID NewUUIDV4() {
  UUID u;
  idBytes(u.bytes.data(), u.bytes.size());
  setVersion(u, 4);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(ns.bytes.data()), ns.bytes.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  UUID u;
  std::copy(digest, digest + 16, u.bytes.begin());
  setVersion(u, 5);
  return u;
}

Result<UUID> ParseUUID(std::string_view text) {
  std::string_view s = text;
  switch (s.size()) {
    case 36:
    case 32:
      break;
    case 38:
    case 34:
      if (s.front() != '{' || s.back() != '}') return Failf("invalid UUID format (length {})", text.size());
      s = s.substr(1, s.size() - 2);
      break;
    case 45:
    case 41:
      if (!s.starts_with("urn:uuid:")) return Failf("invalid UUID format (length {})", text.size());
      s.remove_prefix(9);
      break;
    default:
      return Failf("invalid UUID length: {}", text.size());
  }
  auto u = parsePlain(s);
  if (!u) return Failf("invalid UUID format (length {})", text.size());
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = ParseUUID(text)) return *u;
  return NewUUIDV5(UUID{}, text);
}

}  // namespace lunvo::common::utils
