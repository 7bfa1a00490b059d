import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// A short notice that closes itself two seconds after it is shown: an icon (red for "error",
// primary otherwise) and the message. The barrier does not dismiss it; it has no buttons.
Dialog {
    id: notice
    property string text: ""
    property string iconName: "info"
    property int lifetime: 2000

    objectName: "messageNotice"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.NoAutoClose
    Material.background: Theme.surfaceContainerHigh
    Overlay.modal: Rectangle { color: "#61000000" }
    onOpened: timer.restart()

    Timer { id: timer; interval: notice.lifetime; onTriggered: notice.close() }

    contentItem: Row {
        spacing: 16
        IconImage {
            objectName: "noticeIcon"
            width: 24
            height: 24
            sourceSize: Qt.size(24, 24)
            source: "qrc:/lunvo/icons/kit_" + notice.iconName + ".svg"
            color: notice.iconName === "error" ? "#f44336" : Theme.primary
        }
        Label {
            objectName: "noticeText"
            width: Math.min(240, implicitWidth)
            text: notice.text
            wrapMode: Text.Wrap
            font.pixelSize: 16
            color: Theme.onSurface
        }
    }
}
