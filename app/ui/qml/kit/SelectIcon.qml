import QtQuick
import QtQuick.Controls.impl
import Lunvo

// The check mark of a selected card: a 16 px check on a round inverse-primary surface.
Rectangle {
    implicitWidth: 24
    implicitHeight: 24
    radius: width / 2
    color: Theme.inversePrimary
    IconImage {
        anchors.centerIn: parent
        color: Theme.onPrimaryContainer
        width: 16
        height: 16
        sourceSize: Qt.size(16, 16)
        source: "qrc:/lunvo/icons/kit_check.svg"
    }
}
