/*
 * Tries to create a throwaway OpenGL context and tells Qt Quick the resulting choice, unless the
 * environment already names a backend.
 */
#include "graphics_api.h"

#include <QOpenGLContext>
#include <QQuickWindow>

namespace lunvo::app::ui {

QSGRendererInterface::GraphicsApi chooseGraphicsApi() {
  if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) { return QQuickWindow::graphicsApi(); }
  QOpenGLContext probe;
  const auto api = probe.create() ? QSGRendererInterface::OpenGL : QSGRendererInterface::Software;
  QQuickWindow::setGraphicsApi(api);
  return api;
}

}  // namespace lunvo::app::ui
