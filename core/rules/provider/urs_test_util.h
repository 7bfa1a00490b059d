#pragma once
// Test-only writer of binary rule-set files (the engine only reads them): the uncompressed
// header and sets, and compression through the zstd command-line tool.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lunvo::rules::provider::testutil {

inline void PutBE64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (i * 8)));
}

// "URS", version 1, behaviour, count, extra length (extraLen, else the size of extra) and
// extra bytes, then body.
inline std::vector<uint8_t> Urs(uint8_t behavior, int64_t count, std::vector<uint8_t> extra,
                                const std::vector<uint8_t>& body,
                                std::optional<int64_t> extraLen = std::nullopt) {
  std::vector<uint8_t> out{'U', 'R', 'S', 1, behavior};
  PutBE64(out, static_cast<uint64_t>(count));
  PutBE64(out, static_cast<uint64_t>(extraLen.value_or(static_cast<int64_t>(extra.size()))));
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The data compressed by the zstd tool; empty when the tool failed.
inline std::vector<uint8_t> Zstd(std::span<const uint8_t> raw, int level = 3) {
  char in[] = "/tmp/lunvo-urs-XXXXXX";
  const int fd = ::mkstemp(in);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  }
  const std::string out = std::string(in) + ".zst";
  const std::string cmd = "zstd -q -f -" + std::to_string(level) + " '" + in + "' -o '" + out + "'";
  const int rc = std::system(cmd.c_str());
  std::vector<uint8_t> data;
  if (rc == 0) {
    std::ifstream f(out, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::remove(in);
  std::remove(out.c_str());
  return data;
}

// One Zstandard frame written by hand, no tool needed: raw blocks holding prefix, then run-length
// blocks giving zeros bytes of fill (0 unless given). Each run-length block is 4 bytes for 128 KiB of output, so a
// few hundred KiB stand for gigabytes: the shape of a decompression bomb.
inline std::vector<uint8_t> ZstdRunOfZeros(std::span<const uint8_t> prefix, uint64_t zeros, uint8_t fill = 0) {
  constexpr uint64_t kBlock = 128 << 10;  // the largest block, and the window chosen below
  std::vector<uint8_t> out{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};  // no content size; window 2^17
  auto header = [&out](bool last, unsigned type, uint64_t size) {
    const uint32_t h = uint32_t(last) | (type << 1) | uint32_t(size << 3);
    for (int i = 0; i < 3; ++i) out.push_back(uint8_t(h >> (8 * i)));
  };
  for (size_t at = 0; at < prefix.size(); at += kBlock) {
    const size_t n = std::min<size_t>(kBlock, prefix.size() - at);
    header(zeros == 0 && at + n == prefix.size(), 0, n);
    out.insert(out.end(), prefix.begin() + long(at), prefix.begin() + long(at + n));
  }
  while (zeros > 0) {
    const uint64_t n = std::min(kBlock, zeros);
    zeros -= n;
    header(zeros == 0, 1, n);
    out.push_back(fill);
  }
  return out;
}

}  // namespace lunvo::rules::provider::testutil
