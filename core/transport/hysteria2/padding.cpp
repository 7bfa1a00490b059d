#include "transport/hysteria2/padding.h"

#include <sodium.h>

namespace lunvo::transport::hysteria2 {

namespace {

size_t randomLength(PaddingRange range) {
  // The random source needs the library started; the call is idempotent and never fails once the
  // system's random device opened, which the engine needs anyway.
  [[maybe_unused]] static const int started = sodium_init();
  return range.min + randombytes_uniform(static_cast<uint32_t>(range.max - range.min));
}

}  // namespace

std::vector<std::byte> RandomPaddingBytes(PaddingRange range) {
  std::vector<std::byte> out(randomLength(range));
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string RandomPaddingText(PaddingRange range) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(randomLength(range), '\0');
  for (auto& c : out) c = kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  return out;
}

}  // namespace lunvo::transport::hysteria2
