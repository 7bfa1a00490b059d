/*
 * Holds the process-wide context and accepts screen paths such as "tools/about", refusing
 * "../about", "/about" and "a//b".
 */
#include "screen_context.h"

#include <QRegularExpression>

namespace lunvo::app::ui {

ScreenContext& screenContext() {
  static ScreenContext context;
  return context;
}

bool isScreenPath(const QString& path) {
  static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_]+(/[A-Za-z0-9_]+)*$"));
  return form.match(path).hasMatch();
}

}  // namespace lunvo::app::ui
