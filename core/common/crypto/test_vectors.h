#pragma once
// Test support: the published known-answer files under testdata/ (tests run from this folder).

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utils/hex.h"

namespace lunvo::common::crypto::testing {

using Bytes = std::vector<uint8_t>;

inline nlohmann::json LoadVectors(const std::string& name) {
  std::ifstream in("testdata/" + name);
  if (!in) {
    ADD_FAILURE() << "cannot open testdata/" << name;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

// Hex of either case, as the sources publish it.
inline Bytes Hex(const nlohmann::json& value) {
  auto bytes = common::utils::HexDecode(value.get<std::string>());
  if (!bytes) ADD_FAILURE() << "bad hex in vector: " << bytes.error().message();
  return bytes ? *bytes : Bytes{};
}

template <std::size_t N>
std::array<uint8_t, N> Fixed(const Bytes& b) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

template <typename T>
Bytes ToBytes(const T& range) { return Bytes(std::begin(range), std::end(range)); }

}  // namespace lunvo::common::crypto::testing
