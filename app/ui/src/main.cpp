/*
 * Links in the static QML plugin and starts the application.
 */
#include <QtQml/QQmlExtensionPlugin>

#include "shell.h"

Q_IMPORT_QML_PLUGIN(LunvoPlugin)

int main(int argc, char** argv) { return lunvo::app::ui::runApplication(argc, argv); }
