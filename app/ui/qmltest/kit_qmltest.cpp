// Qt Quick Test cases of the kit's elements (qml/tst_*.qml), each engine given the stand-in
// catalogue and theme.
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include "stand_ins.h"

Q_IMPORT_QML_PLUGIN(LunvoPlugin)

class KitSetup : public QObject {
  Q_OBJECT

public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine) { lunvo::app::ui::testing::installStandIns(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(kit, KitSetup)

#include "kit_qmltest.moc"
