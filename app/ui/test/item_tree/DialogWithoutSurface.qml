import QtQuick
import QtQuick.Controls

// A dialog whose surface is missing: its message lies straight over the page's title.
Item {
    Text { objectName: "pageTitle"; anchors.centerIn: parent; text: "Login"; font.pixelSize: 22 }
    Popup {
        objectName: "bareDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 300
        height: 120
        visible: true
        background: Item {}
        contentItem: Text { text: "Do you want to add this profile?"; wrapMode: Text.Wrap; verticalAlignment: Text.AlignVCenter }
    }
}
