import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// A chip: with `deletable`, a delete button that emits `deleted`; otherwise a press emits
// `activated`. Optional avatar icon, label in body-medium, a divider-coloured border.
AbstractButton {
    id: chip
    property string label: ""
    property string avatarIcon: ""
    property bool deletable: false
    signal activated()
    signal deleted()

    objectName: "chip:" + label
    implicitHeight: 32
    implicitWidth: row.implicitWidth + 24
    hoverEnabled: true
    onClicked: if (!deletable) chip.activated()

    background: Rectangle {
        radius: 8
        color: chip.down ? Kit.alpha(Theme.onSurface, 0.12) : chip.hovered ? Kit.alpha(Theme.onSurface, 0.08) : "transparent"
        border.width: 1
        border.color: Kit.alpha(Theme.outline, 0.6)
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            IconImage {
                visible: chip.avatarIcon !== ""
                color: Theme.primary
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                sourceSize: Qt.size(18, 18)
                source: chip.avatarIcon !== "" ? "qrc:/lunvo/icons/kit_" + chip.avatarIcon + ".svg" : ""
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: chip.label
                font.pixelSize: 14
                color: Theme.onSurface
            }
            IconButton {
                objectName: "chipDelete"
                visible: chip.deletable
                anchors.verticalCenter: parent.verticalCenter
                size: 20
                icon.width: 16
                icon.height: 16
                iconName: "close"
                onClicked: chip.deleted()
            }
        }
    }
}
