#pragma once
// Which renderer Qt Quick draws the window with. The Material style draws its ripples, its
// shadows and the surfaces under them through scene-graph nodes and layer effects that only a
// hardware-style renderer handles: the software one draws every ripple unclipped at the top of
// the window and leaves shadowed surfaces out. So the window draws through OpenGL, and falls
// back to the software renderer only where no OpenGL context can be made (no driver, a bare
// remote display). QT_QUICK_BACKEND, when set, decides instead.
#include <QSGRendererInterface>

namespace lunvo::app::ui {

// Call once the QGuiApplication exists and before the first window; returns the choice.
QSGRendererInterface::GraphicsApi chooseGraphicsApi();

}  // namespace lunvo::app::ui
