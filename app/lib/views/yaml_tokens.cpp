/*
 * Colours YAML line by line, finds the lines that can fold, and picks the editor's menu entries. A
 * LineScanner lives for one line, and only YamlLineState passes between lines: callers go from top
 * to bottom and hand each result's next to the following line, or the inside of a block scalar
 * would be read as keys and values. Within a line, scan looks at the next character and lets a
 * branch or helper move m_pos forward, adding spans from left to right.
 */
#include "views/yaml_tokens.h"

#include <QRegularExpression>

namespace lunvo::app::views {
namespace {

bool isSpace(QChar c) { return c == u' ' || c == u'\t'; }
bool isFlowChar(QChar c) { return c == u',' || c == u'[' || c == u']' || c == u'{' || c == u'}'; }

// A tab counts as one column, the same as a space.
int indentOf(const QString& line) {
  int i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  return i;
}

bool blank(const QString& line) { return indentOf(line) == line.size(); }

YamlKind plainKind(QStringView text, bool& coloured) {
  static const QRegularExpression number(
      QStringLiteral("^[-+]?(?:0x[0-9a-fA-F]+|0o[0-7]+|(?:\\d[\\d_]*)?\\.?\\d+(?:[eE][-+]?\\d+)?|\\.(?:inf|Inf|INF)|"
                     "\\.(?:nan|NaN|NAN))$"));
  static const QStringList literals{"true",  "false", "True", "False", "TRUE", "FALSE", "null", "Null", "NULL", "~",
                                    "yes",   "no",    "Yes",  "No",    "YES",  "NO",    "on",   "off",  "On",   "Off"};
  coloured = true;
  if (literals.contains(text.toString())) return YamlKind::literal;
  if (number.match(text).hasMatch()) return YamlKind::number;
  coloured = false;
  return YamlKind::string;
}

class LineScanner {
public:
  LineScanner(const QString& line, YamlLineState previous) : m_line(line), m_previous(previous) {}

  YamlLine run() {
    YamlLine out;
    const int indent = indentOf(m_line);
    if (m_previous.blockIndent != YamlLineState::kPlain) {
      // A block scalar goes on over blank lines and lines indented deeper than its key.
      if (blank(m_line) || indent > m_previous.blockIndent) {
        if (indent < m_line.size()) add(indent, static_cast<int>(m_line.size()) - indent, YamlKind::string);
        out.spans = std::move(m_spans);
        // The state is passed on unchanged, so the key's indent still decides where the scalar
        // ends. Blank lines must not end it, whatever their indent.
        out.next = m_previous;
        return out;
      }
    }
    m_pos = indent;
    if (m_pos == 0 && m_line.startsWith(u'%')) {
      add(0, static_cast<int>(m_line.size()), YamlKind::meta);
      out.spans = std::move(m_spans);
      return out;
    }
    // The marker needs a blank or the line's end after it, so "---x" is plain text. Scanning goes
    // on behind it, which lets "--- # note" still colour its comment.
    if (m_pos == 0 && (m_line.startsWith(u"---") || m_line.startsWith(u"...")) &&
        (m_line.size() == 3 || isSpace(m_line[3]))) {
      add(0, 3, YamlKind::meta);
      m_pos = 3;
    }
    m_bulletColumn = indent;
    scan();
    out.spans = std::move(m_spans);
    out.next.blockIndent = m_blockIndent;
    return out;
  }

private:
  void add(int start, int length, YamlKind kind) {
    if (length > 0) m_spans.push_back({start, length, kind});
  }
  bool atEnd() const { return m_pos >= m_line.size(); }
  // Answers a null QChar past the end, so looking one character ahead needs no bounds check and
  // the line's end reads as null.
  QChar at(int i) const { return i < m_line.size() ? m_line[i] : QChar(); }
  void skipSpaces() {
    while (!atEnd() && isSpace(m_line[m_pos])) ++m_pos;
  }
  // A colon that ends a key: followed by a blank, the end of the line, or (in flow) a flow char.
  bool keyColonAt(int i) const {
    if (at(i) != u':') return false;
    QChar n = at(i + 1);
    return n.isNull() || isSpace(n) || (m_flowDepth > 0 && isFlowChar(n));
  }

  void scan() {
    while (true) {
      skipSpaces();
      if (atEnd()) return;
      const QChar c = m_line[m_pos];
      if (c == u'#') {
        add(m_pos, static_cast<int>(m_line.size()) - m_pos, YamlKind::comment);
        return;
      }
      // The blank after the dash separates a list bullet from a value such as -1.
      if (c == u'-' && (at(m_pos + 1).isNull() || isSpace(at(m_pos + 1))) && m_flowDepth == 0) {
        add(m_pos, 1, YamlKind::bullet);
        m_bulletColumn = m_pos;
        ++m_pos;
        continue;
      }
      if (isFlowChar(c)) {
        if (c == u'[' || c == u'{') ++m_flowDepth;
        if ((c == u']' || c == u'}') && m_flowDepth > 0) --m_flowDepth;
        ++m_pos;
        continue;
      }
      if (c == u'&' || c == u'*' || c == u'!') {
        const int start = m_pos;
        while (!atEnd() && !isSpace(m_line[m_pos]) && !(m_flowDepth > 0 && isFlowChar(m_line[m_pos]))) ++m_pos;
        add(start, m_pos - start, c == u'!' ? YamlKind::tag : YamlKind::symbol);
        continue;
      }
      if ((c == u'|' || c == u'>') && m_flowDepth == 0) {
        const int start = m_pos;
        ++m_pos;
        while (!atEnd() && (m_line[m_pos] == u'-' || m_line[m_pos] == u'+' || m_line[m_pos].isDigit())) ++m_pos;
        if (atEnd() || isSpace(m_line[m_pos])) {
          add(start, m_pos - start, YamlKind::bullet);
          // Later lines belong to the scalar while they are indented deeper than this column. In "
          // - a: |" the key starts at column 4, so lines from column 5 on continue it; "- |" has
          // no key and uses the bullet's column.
          m_blockIndent = m_keyIndent >= 0 ? m_keyIndent : m_bulletColumn;
          continue;
        }
        // Something else followed the marker, so it was no block header; step back and read it as
        // plain text.
        m_pos = start;
      }
      if (c == u'"' || c == u'\'') {
        scanQuoted(c);
        continue;
      }
      scanPlain();
    }
  }

  void scanQuoted(QChar quote) {
    const int start = m_pos++;
    while (!atEnd()) {
      const QChar c = m_line[m_pos];
      if (quote == u'"' && c == u'\\') {
        // Skips the escaped character as well, so \" does not close the text. A backslash at the
        // line's end moves m_pos one past the end, which the clamp after the loop corrects.
        m_pos += 2;
        continue;
      }
      if (c == quote) {
        if (quote == u'\'' && at(m_pos + 1) == u'\'') {  // '' is a quote inside single quotes
          m_pos += 2;
          continue;
        }
        ++m_pos;
        break;
      }
      ++m_pos;
    }
    if (m_pos > m_line.size()) m_pos = static_cast<int>(m_line.size());
    const int length = m_pos - start;
    // A quoted text is a key only if a colon follows, possibly after blanks, so the kind is
    // decided after the closing quote.
    int after = m_pos;
    while (after < m_line.size() && isSpace(m_line[after])) ++after;
    if (keyColonAt(after)) {
      add(start, length, YamlKind::key);
      markKey(start);
      m_pos = after + 1;
      return;
    }
    add(start, length, YamlKind::string);
  }

  void scanPlain() {
    const int start = m_pos;
    int end = m_pos;
    while (end < m_line.size()) {
      const QChar c = m_line[end];
      if (keyColonAt(end)) break;
      // A # starts a comment only after a blank; "a#b" stays one text.
      if (c == u'#' && end > start && isSpace(m_line[end - 1])) break;
      if (m_flowDepth > 0 && isFlowChar(c)) break;
      ++end;
    }
    int last = end;
    while (last > start && isSpace(m_line[last - 1])) --last;
    if (keyColonAt(end)) {
      add(start, last - start, YamlKind::key);
      markKey(start);
      m_pos = end + 1;
      return;
    }
    bool coloured = false;
    const YamlKind kind = plainKind(QStringView(m_line).mid(start, last - start), coloured);
    if (coloured) add(start, last - start, kind);
    m_pos = end;
  }

  void markKey(int start) {
    // Keys inside brackets do not count: "a: {b: 1}" keeps the column of a.
    if (m_flowDepth == 0) m_keyIndent = start;
  }

  // Held by reference, so the line must outlive the scanner; yamlLine creates and runs it within
  // one expression.
  const QString& m_line;
  YamlLineState m_previous;
  std::vector<YamlSpan> m_spans;
  int m_pos = 0;
  int m_flowDepth = 0;
  int m_bulletColumn = 0;
  int m_keyIndent = -1;
  int m_blockIndent = YamlLineState::kPlain;
};

}  // namespace

YamlLine yamlLine(const QString& line, YamlLineState previous) { return LineScanner(line, previous).run(); }

YamlStyle yamlStyle(YamlKind kind) {
  switch (kind) {
    case YamlKind::comment: return {0xFFA0A1A7, true};
    case YamlKind::key: return {0xFFE45649, false};
    case YamlKind::string: return {0xFF50A14F, false};
    case YamlKind::number: return {0xFF986801, false};
    case YamlKind::literal: return {0xFF0184BB, false};
    case YamlKind::bullet: return {0xFF4078F2, false};
    case YamlKind::symbol: return {0xFF4078F2, false};
    case YamlKind::tag: return {0xFF986801, false};
    case YamlKind::meta: return {0xFFA626A4, false};
  }
  return {kYamlText, false};
}

// Walks upwards so that the next non-blank line's indent is already known. For "a:", "  b: 1", an
// empty line and "c: 2" only the first line folds, since 2 is greater than 0; the last non-blank
// line compares with -1 and never folds.
std::vector<bool> yamlFoldable(const QString& text) {
  const QStringList lines = text.split(u'\n');
  std::vector<bool> out(static_cast<std::size_t>(lines.size()), false);
  int nextIndent = -1;  // indent of the nearest non-blank line below
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    if (blank(lines[i])) continue;
    const int indent = indentOf(lines[i]);
    out[static_cast<std::size_t>(i)] = nextIndent > indent;
    nextIndent = indent;
  }
  return out;
}

// The selection may run backwards: start 5 and end 0 in a text of length 5 counts as everything,
// so selectAll is left out. With no selection only paste remains.
std::vector<QString> editorMenuEntries(int start, int end, int length) {
  const bool selected = start != end;
  const bool all = selected && std::min(start, end) == 0 && std::max(start, end) >= length;
  std::vector<QString> out;
  if (selected) out.push_back(QStringLiteral("copy"));
  out.push_back(QStringLiteral("paste"));
  if (selected) out.push_back(QStringLiteral("cut"));
  if (selected && !all) out.push_back(QStringLiteral("selectAll"));
  return out;
}

}  // namespace lunvo::app::views
