#pragma once
// Saving a file where the user chooses: the save dialog opens in the downloads folder with the
// name suggested and any file type allowed; the bytes are written once a path is picked. The
// dialog is a chooser of its own, so the write can be used and tested without one.
#include <functional>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include "controller/controller_services.h"

class QWidget;

namespace lunvo::app::desktop {

// Writes bytes to path, making missing parent folders; the file is replaced whole or not at
// all. The error names the path.
Result<void> writeFileCreatingFolders(const QString& path, const QByteArray& bytes);

class Picker final : public QObject, public FileSaver {
  Q_OBJECT
public:
  // Shows a dialog for suggestedPath and reports the path picked, or none when cancelled.
  using Chooser = std::function<void(const QString& suggestedPath, std::function<void(std::optional<QString>)> chosen)>;

  // chooser: none for Qt's save dialog over dialogParent (which may be null).
  explicit Picker(QString downloadDir, Chooser chooser = {}, QWidget* dialogParent = nullptr, QObject* parent = nullptr);

  // done: the path written, none when the user cancelled, or the write's error.
  void saveFileTo(const QString& fileName, const QByteArray& bytes,
                  std::function<void(Result<std::optional<QString>>)> done);
  // FileSaver: true once written, false when cancelled.
  void saveFile(const std::string& suggestedName, const QByteArray& bytes,
                std::function<void(Result<bool>)> done) override;

private:
  QString m_downloadDir;
  Chooser m_chooser;
  QPointer<QWidget> m_dialogParent;
};

}  // namespace lunvo::app::desktop
