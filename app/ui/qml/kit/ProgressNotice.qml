import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// A progress notice whose closing the caller controls: a spinner and the message. Only the
// caller's close() (or a new message through `text`) ends or changes it.
Dialog {
    id: notice
    property string text: ""
    objectName: "progressNotice"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    Material.background: Theme.surfaceContainerHigh
    Overlay.modal: Rectangle { color: "#61000000" }
    contentItem: Row {
        spacing: 20
        BusyIndicator { width: 36; height: 36; running: notice.visible; Material.accent: Theme.primary }
        Label {
            width: Math.min(220, implicitWidth)
            anchors.verticalCenter: parent.verticalCenter
            text: notice.text
            wrapMode: Text.Wrap
            color: Theme.onSurface
        }
    }
}
