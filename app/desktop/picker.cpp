/*
 * Asks a chooser for a path and writes the bytes there once it answers. saveFile wraps saveFileTo,
 * which calls the chooser and passes the picked path to writeFileCreatingFolders. The answer may
 * come long after the call has returned, so what the later steps need travels inside the
 * callbacks.
 */
#include "desktop/picker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>

namespace lunvo::app::desktop {
namespace {
// The QPointer turns null if the parent widget is destroyed first, and the dialog then opens
// without a parent.
Picker::Chooser qtDialog(QPointer<QWidget> parent) {
  return [parent](const QString& suggestedPath, std::function<void(std::optional<QString>)> chosen) {
    auto* dialog = new QFileDialog(parent, QString(), suggestedPath);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // Nobody keeps a pointer to the dialog, so it has to delete itself once closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->selectFile(QFileInfo(suggestedPath).fileName());
    // open(), not exec(): the event loop keeps running (the core's replies, the tray).
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
      QStringList files = dialog->selectedFiles();
      if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty()) {
        chosen(files.front());
      } else {
        chosen(std::nullopt);
      }
    });
    dialog->open();
  };
}
}  // namespace

Result<void> writeFileCreatingFolders(const QString& path, const QByteArray& bytes) {
  QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath())) {
    return std::unexpected("cannot create the folder " + info.absolutePath().toStdString());
  }
  // QSaveFile writes to a temporary file and puts it in place on commit; leaving early without a
  // commit keeps the old file.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) { return std::unexpected(path.toStdString() + ": " + f.errorString().toStdString()); }
  if (f.write(bytes) != bytes.size() || !f.commit()) {
    return std::unexpected(path.toStdString() + ": " + f.errorString().toStdString());
  }
  return {};
}

Picker::Picker(QString downloadDir, Chooser chooser, QWidget* dialogParent, QObject* parent)
    : QObject(parent), m_downloadDir(std::move(downloadDir)), m_chooser(std::move(chooser)), m_dialogParent(dialogParent) {
  // An empty std::function would throw when called, so one is always set here.
  if (!m_chooser) { m_chooser = qtDialog(m_dialogParent); }
}

// A name such as ../../etc/a.log is cut to a.log before it is joined to the download folder.
void Picker::saveFileTo(const QString& fileName, const QByteArray& bytes,
                        std::function<void(Result<std::optional<QString>>)> done) {
  // Only the name is suggested: a name with folders in it must not steer the dialog elsewhere.
  QString suggested = QDir(m_downloadDir).filePath(QFileInfo(fileName).fileName());
  m_chooser(suggested, [bytes, done = std::move(done)](std::optional<QString> path) {
    if (!path) {
      // Cancelling is a success that carries no path, which keeps it apart from a failed write.
      done(std::optional<QString>());
      return;
    }
    auto written = writeFileCreatingFolders(*path, bytes);
    if (!written) {
      done(std::unexpected(written.error()));
      return;
    }
    done(std::optional<QString>(*path));
  });
}

void Picker::saveFile(const std::string& suggestedName, const QByteArray& bytes, std::function<void(Result<bool>)> done) {
  saveFileTo(QString::fromStdString(suggestedName), bytes, [done = std::move(done)](Result<std::optional<QString>> r) {
    if (!r) {
      done(std::unexpected(r.error()));
      return;
    }
    // A path means written and gives true; no path means cancelled and gives false.
    done(r->has_value());
  });
}

}  // namespace lunvo::app::desktop
