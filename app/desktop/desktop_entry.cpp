/*
 * Converts arguments to and from the text of an Exec value and looks up keys in a desktop entry.
 * An Exec value carries two layers, quoting inside and the string escape outside:
 * quoteExecArgument adds them in that order and parseExec removes them in reverse.
 * desktopEntryValue returns the value still escaped, which is the form parseExec expects; undoing
 * the escapes before that call would strip one layer too many.
 */
#include "desktop/desktop_entry.h"

#include <algorithm>

namespace lunvo::app::desktop {
namespace {
bool isReserved(QChar c) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  return reserved.contains(c);
}

// Undoes the escapes of a string value: \s \n \t \r \\ .
QString unescapeString(const QString& value) {
  QString out;
  for (qsizetype i = 0; i < value.size(); ++i) {
    QChar c = value[i];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    QChar n = value[++i];
    if (n == 's') {
      out += ' ';
    } else if (n == 'n') {
      out += '\n';
    } else if (n == 't') {
      out += '\t';
    } else if (n == 'r') {
      out += '\r';
    } else if (n == '\\') {
      out += '\\';
    } else {
      // An unknown escape keeps its backslash, so "\$" reaches the quoting parser unchanged and is
      // resolved there.
      out += '\\';
      out += n;
    }
  }
  return out;
}
}  // namespace

QString quoteExecArgument(const QString& argument) {
  QString arg = argument;
  arg.replace('%', QStringLiteral("%%"));
  // An empty argument needs the quotes as well, or it would vanish between the blanks.
  bool quote = arg.isEmpty() || std::any_of(arg.begin(), arg.end(), isReserved);
  QString quoted;
  if (quote) {
    quoted += '"';
    for (QChar c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') { quoted += '\\'; }
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = arg;
  }
  // The string escape applies on top of the quoting: every backslash is doubled.
  quoted.replace('\\', QStringLiteral("\\\\"));
  return quoted;
}

std::optional<QStringList> parseExec(const QString& value) {
  QString text = unescapeString(value);
  QStringList args;
  QString current;
  // Set by an opening quote too, so "" yields an empty argument while a run of blanks yields none.
  // Quoted and bare parts without a blank between them join: a"b c"d is the one argument ab cd.
  bool inArg = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    QChar c = text[i];
    if (c == '"') {
      inArg = true;
      for (++i;; ++i) {
        if (i >= text.size()) { return std::nullopt; }
        QChar q = text[i];
        if (q == '"') { break; }
        // Before other characters the backslash is literal and is added below.
        if (q == '\\' && i + 1 < text.size()) {
          QChar n = text[i + 1];
          if (n == '"' || n == '`' || n == '$' || n == '\\') {
            current += n;
            ++i;
            continue;
          }
        }
        current += q;
      }
    } else if (c == ' ' || c == '\t') {
      if (inArg) { args << current; }
      current.clear();
      inArg = false;
    } else {
      inArg = true;
      current += c;
    }
  }
  if (inArg) { args << current; }
  for (auto& a : args) { a.replace(QStringLiteral("%%"), QStringLiteral("%")); }
  return args;
}

std::optional<QString> desktopEntryValue(const QString& text, const QString& key) {
  bool inGroup = false;
  for (const QString& raw : text.split('\n')) {
    QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith('#')) { continue; }
    if (line.startsWith('[')) {
      inGroup = line == QStringLiteral("[Desktop Entry]");
      continue;
    }
    if (!inGroup) { continue; }
    qsizetype eq = line.indexOf('=');
    if (eq < 0) { continue; }
    // The first match wins and the key must match whole, so "Name[de]" is not "Name". Splitting at
    // the first '=' keeps later ones in the value.
    if (line.left(eq).trimmed() == key) { return line.mid(eq + 1).trimmed(); }
  }
  return std::nullopt;
}

}  // namespace lunvo::app::desktop
