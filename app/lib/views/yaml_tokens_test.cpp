/*
 * Checks what the YAML editor helpers return: coloured spans, theme colours, fold marks and
 * context menu entries. Each line case hands yamlLine one line with the block indent it starts in,
 * cuts the returned spans back into pieces of text and compares them, along with the state for the
 * next line, to a table row. Since the starting state is part of the row, a line inside a block
 * scalar is tested without running the lines above it.
 */
#include "views/yaml_tokens.h"

#include <gtest/gtest.h>

namespace lunvo::app::views {
namespace {

using K = YamlKind;

// A span written as the text it covers and its kind, so a table row reads like the line.
struct Token {
  // Read as UTF-8, which the Chinese key needs; spans count QString units, not bytes.
  const char* text;
  YamlKind kind;
};

// Text that should stay uncoloured has no token: "mode: rule" lists only its key, so a span on
// "rule" fails the row.
struct LineCase {
  // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* name;
  const char* line;
  int previousBlock;  // the state the line starts in
  std::vector<Token> tokens;
  // kPlain when the line ends outside a block scalar, otherwise the indent that later lines must
  // exceed to belong to it.
  int nextBlock;
};

class YamlLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(YamlLineTest, SpansMatchTable) {
  const LineCase& c = GetParam();
  const QString line = QString::fromUtf8(c.line);
  YamlLine got = yamlLine(line, {c.previousBlock});
  std::vector<std::pair<QString, YamlKind>> seen;
  // End of the previous span. Starting at 0 also rejects a negative start in the first span.
  int end = 0;
  for (const YamlSpan& s : got.spans) {
    // Spans may touch but not overlap. ASSERT ends the test here, before mid() could clip a bad
    // range and blur the comparison below.
    ASSERT_GE(s.start, end) << "spans overlap or go backwards";
    ASSERT_LE(s.start + s.length, line.size());
    end = s.start + s.length;
    seen.emplace_back(line.mid(s.start, s.length), s.kind);
  }
  std::vector<std::pair<QString, YamlKind>> want;
  for (const Token& p : c.tokens) want.emplace_back(QString::fromUtf8(p.text), p.kind);
  // Compares number, order, text and kind at once, so a missing or an extra span fails as well.
  EXPECT_EQ(seen, want);
  EXPECT_EQ(got.next.blockIndent, c.nextBlock);
}

// It is -1 because 0 is a real indent: "- >" opens a block at the left margin and hands on 0.
constexpr int kPlain = YamlLineState::kPlain;

INSTANTIATE_TEST_SUITE_P(
    Yaml, YamlLineTest,
    ::testing::Values(
        LineCase{"key_and_number", "mixed-port: 7890", kPlain, {{"mixed-port", K::key}, {"7890", K::number}}, kPlain},
        LineCase{"key_and_literal", "allow-lan: true", kPlain, {{"allow-lan", K::key}, {"true", K::literal}}, kPlain},
        LineCase{"plain_value_uncoloured", "mode: rule", kPlain, {{"mode", K::key}}, kPlain},
        LineCase{"url_value_is_not_a_key", "url: http://www.example.com/generate_204", kPlain, {{"url", K::key}},
                 kPlain},
        LineCase{"ipv6_value_is_not_a_key", "server: ::1", kPlain, {{"server", K::key}}, kPlain},
        LineCase{"comment_line", "  # proxies below", kPlain, {{"# proxies below", K::comment}}, kPlain},
        LineCase{"trailing_comment", "port: 80 # http", kPlain,
                 {{"port", K::key}, {"80", K::number}, {"# http", K::comment}}, kPlain},
        LineCase{"hash_inside_value_is_not_comment", "password: a#b", kPlain, {{"password", K::key}}, kPlain},
        LineCase{"quoted_values", "name: \"HK 01\" # x", kPlain,
                 {{"name", K::key}, {"\"HK 01\"", K::string}, {"# x", K::comment}}, kPlain},
        LineCase{"escaped_quote_stays_inside", R"(a: "say \"hi\"")", kPlain,
                 {{"a", K::key}, {R"("say \"hi\"")", K::string}}, kPlain},
        LineCase{"single_quote_doubled", "b: 'it''s'", kPlain, {{"b", K::key}, {"'it''s'", K::string}}, kPlain},
        LineCase{"quoted_key", "'*.lan': fake", kPlain, {{"'*.lan'", K::key}}, kPlain},
        LineCase{"unterminated_quote_to_end", "c: \"open", kPlain, {{"c", K::key}, {"\"open", K::string}}, kPlain},
        LineCase{"sequence_entry_with_key", "  - name: HK", kPlain, {{"-", K::bullet}, {"name", K::key}}, kPlain},
        LineCase{"sequence_of_scalars", "- DOMAIN-SUFFIX,google.com,Proxy", kPlain, {{"-", K::bullet}}, kPlain},
        LineCase{"negative_number_is_not_bullet", "delta: -12.5e3", kPlain, {{"delta", K::key}, {"-12.5e3", K::number}},
                 kPlain},
        LineCase{"hex_and_inf", "x: 0x1F", kPlain, {{"x", K::key}, {"0x1F", K::number}}, kPlain},
        LineCase{"flow_sequence", "nameserver: [1.1.1.1, 'tls://8.8.8.8', 53]", kPlain,
                 {{"nameserver", K::key}, {"'tls://8.8.8.8'", K::string}, {"53", K::number}}, kPlain},
        LineCase{"flow_mapping", "{a: 1, b: null}", kPlain,
                 {{"a", K::key}, {"1", K::number}, {"b", K::key}, {"null", K::literal}}, kPlain},
        LineCase{"anchor_alias_tag", "base: &b !!map", kPlain, {{"base", K::key}, {"&b", K::symbol}, {"!!map", K::tag}},
                 kPlain},
        LineCase{"merge_alias", "<<: *b", kPlain, {{"<<", K::key}, {"*b", K::symbol}}, kPlain},
        LineCase{"document_marker", "--- # first", kPlain, {{"---", K::meta}, {"# first", K::comment}}, kPlain},
        LineCase{"directive", "%YAML 1.2", kPlain, {{"%YAML 1.2", K::meta}}, kPlain},
        LineCase{"block_scalar_opens", "  script: |-", kPlain, {{"script", K::key}, {"|-", K::bullet}}, 2},
        LineCase{"block_scalar_line", "    if a: # not a key", 2, {{"if a: # not a key", K::string}}, 2},
        LineCase{"block_scalar_blank_line_continues", "", 2, {}, 2},
        LineCase{"block_scalar_ends_at_same_indent", "  next: 1", 2, {{"next", K::key}, {"1", K::number}}, kPlain},
        LineCase{"folded_scalar_in_entry", "- >", kPlain, {{"-", K::bullet}, {">", K::bullet}}, 0},
        LineCase{"greater_than_inside_text_is_plain", "rule: a>b", kPlain, {{"rule", K::key}}, kPlain},
        LineCase{"chinese_key_and_value", "名称: 香港 01", kPlain, {{"名称", K::key}}, kPlain}),
    [](const auto& info) { return std::string(info.param.name); });

// The leading FF makes each colour opaque. Symbol, tag and meta are not pinned here, and key only
// for not being italic.
TEST(YamlStyle, ThemeColours) {
  EXPECT_EQ(yamlStyle(K::comment).argb, 0xFFA0A1A7u);
  EXPECT_TRUE(yamlStyle(K::comment).italic);
  EXPECT_EQ(yamlStyle(K::string).argb, 0xFF50A14Fu);
  EXPECT_EQ(yamlStyle(K::number).argb, 0xFF986801u);
  EXPECT_EQ(yamlStyle(K::literal).argb, 0xFF0184BBu);
  EXPECT_EQ(yamlStyle(K::bullet).argb, 0xFF4078F2u);
  EXPECT_FALSE(yamlStyle(K::key).italic);
}

// "enable" looks past the blank line to "nameserver" at the same indent 2 and gets no mark; the
// blank line itself gets none either. "mode: rule" does get one, because the comment below it, at
// indent 2, counts as a deeper line.
TEST(YamlFold, NextDeeperLineMakesAFold) {
  const QString text = QStringLiteral("dns:\n  enable: true\n\n  nameserver:\n    - 1.1.1.1\nmode: rule\n  # tail");
  EXPECT_EQ(yamlFoldable(text), (std::vector<bool>{true, false, false, true, false, true, false}));
  // An empty text is still one line, so the answer has one entry.
  EXPECT_EQ(yamlFoldable(QString()), std::vector<bool>{false});
}

struct MenuCase {
  const char* name;
  // The start may lie after the end, as "selected_backwards" has it, and gives the same entries as
  // the forward selection.
  int start, end, length;
  std::vector<QString> entries;
};

class EditorMenuTest : public ::testing::TestWithParam<MenuCase> {};

TEST_P(EditorMenuTest, Entries) {
  const MenuCase& c = GetParam();
  // The order of the entries counts too, since whole vectors are compared.
  EXPECT_EQ(editorMenuEntries(c.start, c.end, c.length), c.entries);
}

// A caret alone offers only "paste", even with 10 characters to select. Covering 9 of 10 still
// offers "selectAll"; covering all 10 drops it.
INSTANTIATE_TEST_SUITE_P(
    Editor, EditorMenuTest,
    ::testing::Values(MenuCase{"empty_text", 0, 0, 0, {"paste"}},
                      MenuCase{"caret_only", 3, 3, 10, {"paste"}},
                      MenuCase{"part_selected", 2, 5, 10, {"copy", "paste", "cut", "selectAll"}},
                      MenuCase{"selected_backwards", 5, 2, 10, {"copy", "paste", "cut", "selectAll"}},
                      MenuCase{"all_selected", 0, 10, 10, {"copy", "paste", "cut"}},
                      MenuCase{"all_but_last_character", 0, 9, 10, {"copy", "paste", "cut", "selectAll"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvo::app::views
