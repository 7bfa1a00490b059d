#pragma once
// A folder for the helper's tests: root's and writable by nobody else up to / and outside
// /tmp, as the helper demands of a core it starts and the installation of its folder.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <QDir>
#include <QFile>
#include <QString>

namespace lunvo::app::testing {

class RootFolder {
public:
  RootFolder() {
    ::mkdir("/run/lunvo-app-helper-tests", 0755);
    std::string tmpl = "/run/lunvo-app-helper-tests/helper-XXXXXX";
    if (::mkdtemp(tmpl.data())) {
      m_path = QString::fromStdString(tmpl);
      ::chmod(tmpl.c_str(), 0755);
    }
  }
  ~RootFolder() {
    if (!m_path.isEmpty()) { QDir(m_path).removeRecursively(); }
  }
  RootFolder(const RootFolder&) = delete;
  RootFolder& operator=(const RootFolder&) = delete;
  const QString& path() const { return m_path; }
  QString operator/(const QString& name) const { return m_path + "/" + name; }

private:
  QString m_path;
};

inline bool copyExecutable(const QString& from, const QString& to) {
  QFile::remove(to);
  return QFile::copy(from, to) && QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                                QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                                QFile::ExeOther);
}

inline bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions perms = QFile::Permissions(0x6644)) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) { return false; }
  f.write(content);
  f.close();
  return f.setPermissions(perms);
}

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace lunvo::app::testing
