import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The full-width, 56 px main button of the account forms; a small white spinner while busy.
Button {
    id: button
    property bool busy: false
    property string label: ""
    width: parent ? parent.width : 300
    height: 56
    enabled: !busy
    background: Rectangle { radius: 8; color: Theme.primary; opacity: button.enabled ? 1 : 0.75 }
    contentItem: Label {
        text: button.text
        font: button.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    text: busy ? "" : label
    font.pixelSize: 16
    font.weight: Font.Bold
    BusyIndicator {
        visible: button.busy
        running: visible
        anchors.centerIn: parent
        width: 28
        height: 28
        Material.accent: "white"
    }
}
