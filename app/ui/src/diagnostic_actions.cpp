/*
 * Runs the two diagnostic actions on sources the shell fills in, checking that each needed source
 * is present before using it. Results and failures are shown through the bridge, and without a
 * bridge the text is dropped.
 */
#include "diagnostic_actions.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "controller/controller_services.h"
#include "screen_context.h"
#include "app_bridge.h"

namespace lunvo::app::ui {
namespace {

void show(const QString& text) {
  if (AppBridge* b = screenContext().bridge) { b->showNotifier(text.toStdString()); }
}

}  // namespace

DiagnosticSources& diagnosticSources() {
  static DiagnosticSources sources;
  return sources;
}

void DiagnosticActions::copySummary() {
  const DiagnosticSources& s = diagnosticSources();
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!s.summary || !clipboard) {
    show(QStringLiteral("复制失败: ") + QStringLiteral("诊断信息不可用"));
    return;
  }
  clipboard->setText(QString::fromStdString(s.summary()));
  show(QStringLiteral("诊断信息已复制, 请发送给客服"));
}

void DiagnosticActions::exportLogs() {
  const DiagnosticSources& s = diagnosticSources();
  if (!s.logBytes || !s.saver || !s.fileName) {
    show(QStringLiteral("导出失败: ") + QStringLiteral("日志不可用"));
    return;
  }
  const std::optional<QByteArray> bytes = s.logBytes();
  // Having no logs is told apart from having no log source, and the saver isn't opened for it.
  if (!bytes) {
    show(QStringLiteral("暂无可导出的日志"));
    return;
  }
  // The saver may answer after the page is gone; the guarded pointer then reads null and the
  // notice is skipped.
  QPointer<DiagnosticActions> self(this);
  s.saver->saveFile(s.fileName(), *bytes, [self](Result<bool> r) {
    if (!self) { return; }
    if (!r) { return show(QStringLiteral("导出失败: ") + QString::fromStdString(r.error())); }
    show(*r ? QStringLiteral("日志已导出, 请发送给客服") : QStringLiteral("已取消"));
  });
}

}  // namespace lunvo::app::ui
