#pragma once
// SHA-3 and SHAKE over OpenSSL's EVP (the algorithms are fetched once per process). Each call
// hashes the concatenation of its inputs, so callers never build a joined buffer. OpenSSL fails
// these calls only when it cannot allocate, and the process then ends (abort) rather than go on
// with a key made from an unfilled buffer.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace lunvo::common::crypto {

using ByteSpan = std::span<const uint8_t>;

// out receives the digest: 32 bytes for Sha3_256, 64 for Sha3_512 (out must be that long).
void Sha3_256(std::initializer_list<ByteSpan> in, std::span<uint8_t, 32> out);
void Sha3_512(std::initializer_list<ByteSpan> in, std::span<uint8_t, 64> out);
// Extendable output: fills all of out. A longer out starts with the bytes a shorter one gives.
void Shake128(std::initializer_list<ByteSpan> in, std::span<uint8_t> out);
void Shake256(std::initializer_list<ByteSpan> in, std::span<uint8_t> out);

}  // namespace lunvo::common::crypto
