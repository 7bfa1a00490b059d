// Test entry: one QApplication for every case (the save dialog needs Widgets). Run as
// "--send-link <socket> <link>" it plays the second launch of the application instead: it
// forwards the link to the running instance and exits 0 when the instance took it.
#include <cstring>

#include <QApplication>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "desktop/link_handoff.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--send-link") == 0) {
    QCoreApplication app(argc, argv);
    return lunvo::app::desktop::sendLink(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])) ? 0 : 1;
  }
  testing::InitGoogleTest(&argc, argv);
  // No test needs Qt on a display; the hot-key tests open their own X server connection.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) { qputenv("QT_QPA_PLATFORM", "offscreen"); }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
