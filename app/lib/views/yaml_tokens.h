#pragma once
// YAML split into coloured spans, one line at a time, for the configuration editor. The split
// follows what a reader of a profile needs to see (keys, values by kind, comments, list
// bullets, anchors, tags, block scalars), not the whole YAML grammar: text it does not
// recognise stays uncoloured. A line's spans depend only on the line and on the state the
// previous line ended in, which is what a QSyntaxHighlighter hands over between blocks.
#include <QString>
#include <vector>

namespace lunvo::app::views {

enum class YamlKind {
  comment,  // "# ..." to the end of the line
  key,      // a mapping key, quoted or plain, without its colon
  string,   // a quoted scalar (quotes included) or a line of a block scalar
  number,   // 1, -2.5, 0x1f, 1e3, .inf
  literal,  // true, false, null, ~, yes, no, on, off
  bullet,   // the "-" of a sequence entry, and the "|" or ">" of a block scalar
  symbol,   // an anchor "&name" or an alias "*name"
  tag,      // "!!str", "!custom"
  meta,     // "---", "...", "%YAML 1.2"
};

struct YamlSpan {
  int start = 0;
  int length = 0;
  YamlKind kind = YamlKind::comment;
  friend bool operator==(const YamlSpan&, const YamlSpan&) = default;
};

// What a line hands to the next one: outside any block scalar, or inside one whose lines are
// those indented deeper than `indent`.
struct YamlLineState {
  static constexpr int kPlain = -1;
  int blockIndent = kPlain;
  friend bool operator==(const YamlLineState&, const YamlLineState&) = default;
};

struct YamlLine {
  std::vector<YamlSpan> spans;  // in order, never overlapping
  YamlLineState next;
};

YamlLine yamlLine(const QString& line, YamlLineState previous);

// Per line of the text: whether a fold indicator stands beside it, that is whether the next
// line that is not blank is indented deeper (a mapping or a block that can be folded away).
std::vector<bool> yamlFoldable(const QString& text);

// The editor's colours: a light theme in the manner of Atom One Light.
struct YamlStyle {
  unsigned argb = 0;
  bool italic = false;
};
YamlStyle yamlStyle(YamlKind kind);
inline constexpr unsigned kYamlText = 0xFF383A42;
inline constexpr unsigned kYamlBackground = 0xFFFAFAFA;

// The entries of the editor's context menu, by catalogue key, for a selection from `start` to
// `end` (equal: none) in a text of `length` characters: "copy" and "cut" only with a selection,
// "paste" always, "selectAll" only when the selection does not already cover the whole text.
std::vector<QString> editorMenuEntries(int start, int end, int length);

}  // namespace lunvo::app::views
