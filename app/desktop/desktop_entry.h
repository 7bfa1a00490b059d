#pragma once
// The few pieces of the freedesktop Desktop Entry format the application writes and reads:
// the Exec key's quoting and the string escapes of a value, and a plain key lookup in the
// "[Desktop Entry]" group.
#include <optional>

#include <QString>
#include <QStringList>

namespace lunvo::app::desktop {

// One Exec argument, quoted when it holds a reserved character ('%' doubled as a field code
// must never be seen), then string-escaped for the file: a backslash inside quotes ends up as
// four backslashes, as the format demands.
QString quoteExecArgument(const QString& argument);
// The arguments of an Exec value as written in the file (string escapes undone, quoting
// parsed, "%%" read as '%'); none when the quoting is broken.
std::optional<QStringList> parseExec(const QString& value);
// The value of key in the "[Desktop Entry]" group of the file's text; none when absent.
std::optional<QString> desktopEntryValue(const QString& text, const QString& key);

}  // namespace lunvo::app::desktop
