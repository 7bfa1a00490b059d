#pragma once
// The sign-in page's two diagnostic actions: the summary on the clipboard, and the session
// logs (still encrypted) written where the user chooses. Each ends with a notice.
#include <functional>
#include <optional>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "common/json.h"

namespace lunvo::app {
class FileSaver;
}

namespace lunvo::app::ui {

struct DiagnosticSources {
  std::function<std::string()> summary;
  std::function<std::optional<QByteArray>()> logBytes;
  std::function<std::string()> fileName;
  FileSaver* saver = nullptr;
};

// Filled by the shell; empty in a view test (the actions then report their failure).
DiagnosticSources& diagnosticSources();

class DiagnosticActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
public:
  explicit DiagnosticActions(QObject* parent = nullptr) : QObject(parent) {}
  Q_INVOKABLE void copySummary();
  Q_INVOKABLE void exportLogs();

Q_SIGNALS:
  void notice(const QString& text);
};

}  // namespace lunvo::app::ui
