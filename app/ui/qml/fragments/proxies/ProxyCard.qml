import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// One node: its name with the country flag, and its delay (a bolt that tests a node never
// tested, a spinner while a test runs, "Timeout" in red, the delay in green under 600 ms and
// in amber from there); a tap on the delay tests again. In a group that picks its node
// itself, a badge marks the node the user fixed.
CommonCard {
    id: card
    // The node's row of the group's list model.
    required property int index
    required property string name
    required property string displayName
    required property string delayState
    required property string delayText
    required property string delayColour
    required property bool fixed
    required selected
    property bool computed: false
    property string cardType: "expand"
    readonly property int nameLines: cardType === "min" ? 1 : 2
    signal tapped()
    signal testRequested()

    type: "filled"
    pressable: true
    enterAnimated: true
    // The grid gives every card one eighth of its width in height; the name fits in it.
    implicitHeight: width / 8
    onActivated: card.tapped()

    Item {
        id: rowItem
        x: 12
        // Room for the fixed mark, so that it never covers the delay.
        width: card.width - 24 - (fixedMark.visible ? 28 : 0)
        height: Math.max(nameLabel.lineHeightPx * card.nameLines, 20)
        y: (card.height - height) / 2

        Label {
            id: nameLabel
            objectName: "cardName"
            readonly property real lineHeightPx: fontMetrics.height
            anchors.left: parent.left
            anchors.right: delayArea.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: card.displayName
            // Set, not natural, so a mirrored layout puts a Latin node name on the right.
            horizontalAlignment: Text.AlignLeft
            font.pixelSize: 14
            color: Theme.onSurface
            elide: Text.ElideRight
            wrapMode: Text.Wrap
            maximumLineCount: card.nameLines
            FontMetrics { id: fontMetrics; font: nameLabel.font }
        }

        Item {
            id: delayArea
            objectName: "delayArea"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: card.delayState === "untested" || card.delayState === "testing" ? height
                   : Math.min(delayLabel.implicitWidth, 80)
            height: delayMetrics.height
            FontMetrics { id: delayMetrics; font.pixelSize: 11 }

            IconButton {
                objectName: "delayTest"
                anchors.fill: parent
                size: parent.height
                visible: card.delayState === "untested"
                iconName: "bolt"
                iconColor: Theme.primary
                icon.width: parent.height
                icon.height: parent.height
                onClicked: card.testRequested()
            }
            BusyIndicator {
                objectName: "delaySpinner"
                anchors.fill: parent
                padding: 0
                visible: card.delayState === "testing"
                running: visible
                Material.accent: Theme.primary
            }
            Label {
                id: delayLabel
                objectName: "delayText"
                anchors.fill: parent
                visible: card.delayText !== ""
                text: card.delayText
                color: card.delayColour !== "" ? card.delayColour : Theme.onSurface
                font.pixelSize: 11
                font.weight: Font.Medium
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignRight
                verticalAlignment: Text.AlignVCenter
                MouseArea { anchors.fill: parent; onClicked: card.testRequested() }
            }
        }
    }

    // The fixed choice of a computed group, 8 px in from the top right corner.
    Rectangle {
        id: fixedMark
        objectName: "fixedMark"
        visible: card.computed && card.fixed
        x: card.width - width - 8
        y: 8
        width: 24
        height: 24
        radius: 12
        color: Theme.secondaryContainer
        SelectIcon {
            anchors.centerIn: parent
            width: 20
            height: 20
        }
    }
}
