#pragma once
// Table rows for the decoder tests: a YAML map decoded into a fresh record, then either the
// exact error text or a check of the record.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/structure/structure.h"

namespace lunvo::common::structure::testing_rows {

inline Decoder proxyDecoder(bool weak = true, bool normalize = true) {
  return Decoder({.Tag = "proxy", .WeakTyping = weak, .KeyNormalizer = normalize ? UnderscoreToDash : nullptr});
}

template <typename Record>
struct Case {
  std::string name;
  std::string yaml;
  std::string error;  // empty: decoding must succeed
  std::function<void(const Record&)> check = nullptr;
  bool weak = true;
  bool normalize = true;
};

template <typename Record>
void runCase(const Case<Record>& c) {
  Record rec{};
  const Result<void> r = proxyDecoder(c.weak, c.normalize).Decode(YAML::Load(c.yaml), &rec);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r) << "decoded a map that should fail";
    EXPECT_EQ(r.error().message(), c.error);
  }
  if (c.check) c.check(rec);
}

}  // namespace lunvo::common::structure::testing_rows
