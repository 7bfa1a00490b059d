import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Lunvo

// Under the group tabs: the nodes above the user's plan, folded under a header that counts
// them; shown only while the subscription is valid and there is such a node.
Rectangle {
    id: section
    required property var screen
    readonly property var nodes: screen.lockedNodes(false, section)
    objectName: "lockedNodesSection"
    visible: nodes.visible
    color: Theme.surface
    height: visible ? column.height : 0

    Column {
        id: column
        width: parent.width
        Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
        AbstractButton {
            objectName: "lockedHeader"
            width: parent.width
            height: headerRow.height + 24
            onClicked: section.nodes.toggleExpanded()
            contentItem: Item {}
            Row {
                id: headerRow
                x: 16
                y: 12
                width: parent.width - 32
                spacing: 8
                IconImage {
                    width: 20
                    height: 20
                    sourceSize: Qt.size(20, 20)
                    color: Theme.onSurfaceVariant
                    source: "qrc:/lunvo/icons/kit_lock.svg"
                }
                Label {
                    width: parent.width - 56
                    anchors.verticalCenter: parent.verticalCenter
                    text: section.nodes.headerText
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Theme.onSurfaceVariant
                }
                IconImage {
                    width: 20
                    height: 20
                    sourceSize: Qt.size(20, 20)
                    color: Theme.onSurfaceVariant
                    source: "qrc:/lunvo/icons/kit_" + (section.nodes.expanded ? "expand_more" : "expand_less") + ".svg"
                }
            }
        }
        ListView {
            objectName: "lockedList"
            visible: section.nodes.expanded
            width: parent.width
            height: visible ? Math.min(240, contentHeight + 16) : 0
            clip: true
            leftMargin: 16
            rightMargin: 16
            bottomMargin: 16
            spacing: 8
            model: section.nodes
            delegate: LockedNodeCard {
                objectName: "locked_" + name
                width: ListView.view.width - 32
                onActivated: { upgrade.info = section.nodes.upgradeSheet(index); upgrade.open() }
            }
        }
    }
    NodeUpgradeSheet { id: upgrade }
}
