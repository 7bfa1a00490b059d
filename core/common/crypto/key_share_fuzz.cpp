// libFuzzer target: peer bytes reaching this package (scripts/fuzz.sh). The first input byte
// picks the receiver: an X25519MLKEM768 server share for our client, a client share for our
// server, or an HPKE enc and ciphertext for our recipient. Each must be refused cleanly or
// accepted exactly when its length and content rules allow.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/crypto/hpke.h"
#include "common/crypto/x25519mlkem768.h"

using namespace lunvo::common::crypto;

namespace {

const x25519mlkem768::ClientKey& client() {
  static const x25519mlkem768::ClientKey key = [] {
    mlkem768::Seed d{}, z{};
    d.fill(1);
    z.fill(2);
    x25519::Key x{};
    x.fill(3);
    return *x25519mlkem768::ClientKey::FromKeys(mlkem768::DecapsulationKey::FromSeeds(d, z), x);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> copy(data + 1, data + size);
  const std::span<const uint8_t> in(copy);
  switch (data[0] % 3) {
    case 0: {
      auto secret = client().Finish(in);
      if (secret && in.size() != x25519mlkem768::kServerShareSize) __builtin_trap();
      break;
    }
    case 1: {
      auto reply = x25519mlkem768::Respond(in);
      if (reply && (in.size() != x25519mlkem768::kClientShareSize ||
                    !mlkem768::CheckEncapsulationKey(in.first(mlkem768::kEncapsulationKeySize)))) {
        __builtin_trap();
      }
      if (!reply && !reply.error().Is(x25519mlkem768::ErrInvalidKeyShare())) __builtin_trap();
      break;
    }
    default: {
      x25519::Key sk{};
      sk.fill(4);
      const std::size_t enc_len = std::min(in.size(), hpke::kEncSize);
      auto ctx = hpke::SetupBaseR(hpke::Suite{}, in.first(enc_len), sk, {});
      if (!ctx) break;
      auto pt = ctx->Open({}, in.subspan(enc_len));
      if (pt && pt->size() + hpke::kTagSize != in.size() - enc_len) __builtin_trap();
      break;
    }
  }
  return 0;
}
