import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// One of the header's icon buttons (18 px icons).
ToolButton {
    property alias iconSource: button.icon.source
    id: button
    width: 36
    height: 36
    padding: 0
    icon.width: 18
    icon.height: 18
    icon.color: Material.foreground
    focusPolicy: Qt.NoFocus
}
