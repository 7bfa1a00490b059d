import QtQuick
import QtQuick.Controls

// A surface drawn only through a layer effect: the software renderer leaves it out.
Item {
    Popup {
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 300
        height: 120
        visible: true
        background: Rectangle {
            color: "white"
            layer.enabled: true
            layer.effect: ShaderEffect {}
        }
        contentItem: Text { text: "Checking for updates"; verticalAlignment: Text.AlignVCenter }
    }
}
