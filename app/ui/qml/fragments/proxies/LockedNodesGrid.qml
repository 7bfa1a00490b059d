import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// Without any group: every node of the service as a locked card asking for a plan, a
// spinner while the list loads, "No proxies" when there is none.
Item {
    id: grid
    required property var screen
    readonly property var nodes: screen.lockedNodes(true, grid)
    objectName: "lockedNodesGrid"

    BusyIndicator {
        anchors.centerIn: parent
        visible: !grid.nodes.loaded
        running: visible
        Material.accent: Theme.primary
    }
    NullStatus {
        anchors.fill: parent
        visible: grid.nodes.loaded && grid.nodes.empty
        text: (Tr.revision, Tr.text("nullProxies"))
    }
    ListView {
        anchors.fill: parent
        anchors.topMargin: 8
        visible: grid.nodes.loaded && !grid.nodes.empty
        clip: true
        spacing: 8
        leftMargin: 16
        rightMargin: 16
        bottomMargin: 16
        model: grid.nodes
        delegate: LockedNodeCard {
            objectName: "locked_" + name
            width: ListView.view.width - 32
            onActivated: { upgrade.info = grid.nodes.upgradeSheet(index); upgrade.open() }
        }
    }
    NodeUpgradeSheet { id: upgrade }
}
