// The text-table check shared by the enumeration tests of this package and its subpackages.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::constant::enum_texts {

struct TextRow {
  int64_t value;
  std::string_view text;
};

// String() of every row's value (cast to E, so values outside the enumeration test the
// fallback) is the row's text.
template <typename E>
void expectTexts(const std::vector<TextRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(String(static_cast<E>(row.value)), row.text);
  }
}

}  // namespace lunvo::constant::enum_texts
