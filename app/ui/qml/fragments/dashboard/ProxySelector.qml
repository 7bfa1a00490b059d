import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Lunvo

// The node card under the subscription card: the node the main group uses, its last delay,
// and a tap that opens the node-picker sheet (in every state).
AbstractButton {
    id: card
    required property var model
    readonly property bool valid: model !== null && model.valid
    readonly property bool narrow: width < 400
    objectName: "proxySelector"
    implicitHeight: narrow ? 60 : 68
    hoverEnabled: true
    signal openRequested()
    onClicked: card.openRequested()

    function toneColor(tone) {
        return tone === "red" ? "#F44336" : tone === "orange" ? "#FF9800" : "#4CAF50"
    }

    background: Rectangle {
        radius: 12
        color: card.down || card.hovered ? Kit.alpha(card.valid ? Theme.primary : Theme.onSurface, 0.06) : "transparent"
        border.width: 1
        border.color: card.valid ? Kit.alpha(Theme.primary, 0.3) : Theme.outlineVariant
    }
    contentItem: Item {
        Rectangle {
            id: globe
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: card.narrow ? 36 : 40
            height: width
            radius: width / 2
            color: Kit.alpha(card.valid ? Theme.primary : Theme.onSurface, card.valid ? 0.12 : 0.06)
            IconImage {
                anchors.centerIn: parent
                width: 22; height: 22
                sourceSize: Qt.size(22, 22)
                source: "qrc:/lunvo/icons/kit_public.svg"
                color: card.valid ? Theme.primary : Kit.alpha(Theme.onSurface, 0.4)
            }
        }
        Column {
            anchors.left: globe.right
            anchors.leftMargin: 12
            anchors.right: badge.visible ? badge.left : arrow.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Label {
                objectName: "proxySelectorTitle"
                width: parent.width
                text: (Tr.revision, Tr.text("nodeSelection"))
                font.pixelSize: card.narrow ? 12 : 13
                color: Theme.onSurfaceVariant
                elide: Text.ElideRight
            }
            Label {
                objectName: "proxySelectorValue"
                width: parent.width
                text: card.model === null ? (Tr.revision, Tr.text("noNodesAvailable"))
                      : card.model.valueIsKey ? (Tr.revision, Tr.text(card.model.valueText)) : card.model.valueText
                font.pixelSize: card.narrow ? 14 : 16
                font.weight: Font.Medium
                maximumLineCount: 1
                elide: Text.ElideRight
                color: card.valid ? Theme.primary : Kit.alpha(Theme.onSurface, 0.6)
            }
        }
        Rectangle {
            id: badge
            objectName: "delayBadge"
            visible: card.valid && card.model.badgeText !== ""
            anchors.right: arrow.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: badgeLabel.implicitWidth + 16
            height: 24
            radius: 12
            color: visible ? Kit.alpha(card.toneColor(card.model.badgeTone), 0.12) : "transparent"
            Label {
                id: badgeLabel
                anchors.centerIn: parent
                text: badge.visible ? card.model.badgeText : ""
                font.pixelSize: 12
                font.weight: Font.Medium
                color: badge.visible ? card.toneColor(card.model.badgeTone) : "transparent"
            }
        }
        Rectangle {
            id: arrow
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 28; height: 28; radius: 14
            color: card.valid ? Kit.alpha(Theme.primary, 0.12) : "transparent"
            IconImage {
                anchors.centerIn: parent
                width: 18; height: 18
                sourceSize: Qt.size(18, 18)
                source: "qrc:/lunvo/icons/kit_chevron.svg"
                // Right to left, the arrow points the way the row reads.
                mirror: card.LayoutMirroring.enabled
                color: card.valid ? Theme.primary : Kit.alpha(Theme.onSurface, 0.4)
            }
        }
    }
}
