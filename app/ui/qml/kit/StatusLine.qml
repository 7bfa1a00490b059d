import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// The status line of a message record: kind 1 success (green check), 2 failure (red error),
// 3 in progress (a small spinner), anything else information.
Row {
    id: line
    property string text: ""
    property int kind: 0
    spacing: 8
    Item {
        width: 20
        height: 20
        anchors.verticalCenter: parent.verticalCenter
        BusyIndicator {
            anchors.fill: parent
            padding: 0
            visible: line.kind === 3
            running: visible
            Material.accent: Theme.primary
        }
        IconImage {
            anchors.fill: parent
            color: line.kind === 1 ? "#4caf50" : line.kind === 2 ? "#f44336" : Theme.onSurfaceVariant
            visible: line.kind !== 3
            sourceSize: Qt.size(20, 20)
            source: "qrc:/lunvo/icons/kit_" + (line.kind === 1 ? "check_circle" : line.kind === 2 ? "error" : "info") + ".svg"
        }
    }
    Label {
        anchors.verticalCenter: parent.verticalCenter
        text: line.text
        color: line.kind === 1 ? "#4caf50" : line.kind === 2 ? "#f44336" : Theme.onSurface
    }
}
