import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Lunvo

// A node the user's plan does not reach: its name and a lock, greyed out; a press explains
// why and leads to the plans.
CommonCard {
    id: card
    // The node's row of the locked-nodes model.
    required property int index
    required property string name
    type: "filled"
    pressable: true
    opacity: 0.55
    implicitHeight: width / 8
    Row {
        x: 12
        width: card.width - 24
        height: card.height
        spacing: 8
        Label {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, parent.width - 24)
            text: card.name
            font.pixelSize: 14
            color: Theme.onSurfaceVariant
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        IconImage {
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            sourceSize: Qt.size(16, 16)
            color: Theme.onSurfaceVariant
            source: "qrc:/lunvo/icons/kit_lock.svg"
        }
    }
}
