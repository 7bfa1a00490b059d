import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// An icon button of the app bars and rows: a kit icon by name ("back", "search", "close",
// "add", "delete", ...) in the given colour, in a square of `size`.
ToolButton {
    id: button
    property string iconName: ""
    property color iconColor: Theme.onSurfaceVariant
    property int size: 48
    implicitWidth: size
    implicitHeight: size
    padding: 0
    icon.source: iconName !== "" ? "qrc:/lunvo/icons/kit_" + iconName + ".svg" : ""
    icon.width: 24
    icon.height: 24
    icon.color: iconColor
    focusPolicy: Qt.NoFocus
}
