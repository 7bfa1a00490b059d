import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The 40 px bar across the top of the frameless window: pressing and dragging anywhere on it
// moves the window; the application icon at the left, pin, minimise and close at the right.
Rectangle {
    id: header
    height: 40
    // The theme's secondary colour, softened (15 % opacity).
    readonly property color secondary: Theme.secondary
    color: Qt.rgba(secondary.r, secondary.g, secondary.b, 0.15)

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: App.startDrag()
    }

    Image {
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 22
        height: 22
        sourceSize: Qt.size(44, 44)
        source: "qrc:/lunvo/icons/app.svg"
    }

    Row {
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        HeaderButton {
            objectName: "pinButton"
            iconSource: App.pinned ? "qrc:/lunvo/icons/pin.svg" : "qrc:/lunvo/icons/pin_outline.svg"
            onClicked: App.togglePin()
        }
        HeaderButton {
            objectName: "minimizeButton"
            iconSource: "qrc:/lunvo/icons/minus.svg"
            onClicked: App.minimize()
        }
        HeaderButton {
            objectName: "closeButton"
            iconSource: "qrc:/lunvo/icons/close.svg"
            onClicked: App.close()
        }
    }
}
