/*
 * Builds two texts, a desktop entry for the executable and a mimeapps.list that makes the entry
 * the scheme's default, and writes each only when it differs from what is on disk.
 * withDefaultHandler is a pure text edit, so it works without any file.
 */
#include "desktop/scheme_handler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "desktop/autostart.h"
#include "desktop/desktop_entry.h"
#include "desktop/link_manager.h"

namespace lunvo::app::desktop {
namespace {
QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) { return {}; }
  return QString::fromUtf8(f.readAll());
}

bool writeIfChanged(const QString& path, const QString& text) {
  // The existence test matters because readText also gives empty text for a missing file.
  if (QFileInfo::exists(path) && readText(path) == text) { return true; }
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) { return false; }
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) { return false; }
  f.write(text.toUtf8());
  // commit also reports an earlier failed write, so its result covers both steps.
  return f.commit();
}
}  // namespace

QString schemeHandlerFileName() { return QString(kLinkScheme) + ".desktop"; }

QString withDefaultHandler(const QString& mimeapps, const QString& mimeType, const QString& entry) {
  QStringList lines = mimeapps.split('\n');
  // Text ending in a newline splits into one extra empty piece; it is dropped here because each
  // return adds the final newline back.
  if (!lines.isEmpty() && lines.back().isEmpty()) { lines.removeLast(); }
  const QString group = QStringLiteral("[Default Applications]");
  const QString wanted = mimeType + "=" + entry;
  qsizetype groupAt = -1;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (lines[i].trimmed() == group) {
      groupAt = i;
      break;
    }
  }
  if (groupAt < 0) {
    if (!lines.isEmpty() && !lines.back().trimmed().isEmpty()) { lines << QString(); }
    lines << group << wanted;
    return lines.join('\n') + "\n";
  }
  qsizetype end = groupAt + 1;
  // end stops at the next group header or at the end of the list, so a key of the same name in
  // another group is not touched.
  while (end < lines.size() && !lines[end].trimmed().startsWith('[')) { ++end; }
  for (qsizetype i = groupAt + 1; i < end; ++i) {
    QString t = lines[i].trimmed();
    qsizetype eq = t.indexOf('=');
    // Compares the whole trimmed key, so spaces around = do not matter and a longer key that
    // starts alike does not match.
    if (eq > 0 && t.left(eq).trimmed() == mimeType) {
      lines[i] = wanted;
      return lines.join('\n') + "\n";
    }
  }
  // After the group's last entry, before blank lines that separate it from the next group.
  qsizetype at = end;
  while (at > groupAt + 1 && lines[at - 1].trimmed().isEmpty()) { --at; }
  lines.insert(at, wanted);
  return lines.join('\n') + "\n";
}

bool installSchemeHandler(const QString& appName, const QString& executable, const SchemeHandlerPaths& paths) {
  QString dataHome = paths.dataHome.isEmpty() ? xdgDataHome() : paths.dataHome;
  QString configHome = paths.configHome.isEmpty() ? xdgConfigHome() : paths.configHome;
  QString mime = QStringLiteral("x-scheme-handler/") + kLinkScheme;
  // The three values are filled in together, so a %1 inside the name or path is left alone. %u has
  // no digit and stays in the text for the desktop to replace with the link.
  QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2 %u\nTerminal=false\n"
                                 "NoDisplay=true\nMimeType=%3;\n")
                      .arg(appName, quoteExecArgument(executable), mime);
  // The entry comes first, so the default is not set to an entry that failed to be written.
  if (!writeIfChanged(dataHome + "/applications/" + schemeHandlerFileName(), entry)) { return false; }
  QString mimeapps = configHome + "/mimeapps.list";
  return writeIfChanged(mimeapps, withDefaultHandler(readText(mimeapps), mime, schemeHandlerFileName()));
}

}  // namespace lunvo::app::desktop
