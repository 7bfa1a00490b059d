import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The public address as the internet sees it, with its country's flag: a spinner while it
// is checked, "timeout" in red when no service answered.
Item {
    id: line
    required property var model
    objectName: "networkDetection"
    implicitWidth: Math.min(row.implicitWidth, 600)
    implicitHeight: 28
    readonly property string phase: model ? model.phase : "testing"

    // The first check comes after the line's first frame.
    Component.onCompleted: if (model) Qt.callLater(model.trigger)

    BusyIndicator {
        anchors.centerIn: parent
        width: 16; height: 16
        padding: 0
        visible: opacity > 0
        opacity: line.phase === "testing" ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 300 } }
        running: line.phase === "testing"
        Material.accent: Theme.primary
    }
    Label {
        objectName: "networkTimeout"
        anchors.centerIn: parent
        opacity: line.phase === "timeout" ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 300 } }
        text: "timeout"
        color: "#F44336"
        font.pixelSize: 12
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        opacity: line.phase === "address" ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 300 } }
        Label {
            visible: text !== ""
            text: line.model ? line.model.flag : ""
            font.pixelSize: 16
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            objectName: "networkAddress"
            text: line.model ? line.model.address : ""
            color: Theme.onSurfaceVariant
            elide: Text.ElideRight
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
