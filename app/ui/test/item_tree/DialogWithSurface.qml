import QtQuick
import QtQuick.Controls

// The same dialog on an opaque surface: the page's title under it is hidden, not overlapped.
Item {
    Text { anchors.centerIn: parent; text: "Login"; font.pixelSize: 22 }
    Popup {
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 300
        height: 120
        visible: true
        background: Rectangle { color: "white" }
        contentItem: Text { text: "Do you want to add this profile?"; wrapMode: Text.Wrap; verticalAlignment: Text.AlignVCenter }
    }
}
