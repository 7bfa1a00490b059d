import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Lunvo

// One action of the about page: its icon in a tinted circle over its label, on a card tinted
// and bordered in its colour; the whole card is one tap target.
AbstractButton {
    id: card
    property string iconName: ""
    property string label: ""
    property color tint: Theme.primary

    hoverEnabled: true
    background: Rectangle {
        radius: 20
        color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, (Theme.dark ? 0.18 : 0.08) + (card.down ? 0.08 : card.hovered ? 0.04 : 0))
        border.width: 1.5
        border.color: card.tint
    }
    contentItem: Column {
        spacing: 10
        topPadding: (card.height - 56 - 10 - labelText.implicitHeight) / 2
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 56
            height: 56
            radius: 28
            color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.16)
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.06)
            IconImage {
                anchors.centerIn: parent
                width: 28
                height: 28
                sourceSize: Qt.size(28, 28)
                color: card.tint
                source: card.iconName !== "" ? "qrc:/lunvo/icons/kit_" + card.iconName + ".svg" : ""
            }
        }
        Label {
            id: labelText
            width: card.width - 8
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: card.label
            font.pixelSize: 14
            font.weight: Font.Medium
            color: Theme.onSurface
        }
    }
}
