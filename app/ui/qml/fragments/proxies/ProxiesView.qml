import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The proxies screen: one tab per group the current mode shows, each with its nodes as cards,
// and the locked nodes under them; without any group, the locked-nodes grid alone. The
// speed button tests every node of the group on screen. Choosing a node goes back once when
// there is a page to go back to (the screen's host closes with it).
Item {
    id: view
    objectName: "proxiesView"
    property string groupToShowFirst: ""
    readonly property var groups: proxiesScreen.groups
    readonly property bool hasGroups: groups !== null && groups.count > 0
    signal nodeChosen()

    function goBack() {
        if (view.StackView.view && view.StackView.index > 0)
            view.StackView.view.pop()
    }

    ProxiesScreen { id: proxiesScreen }
    Binding { target: proxiesScreen.groups; property: "groupToShowFirst"; value: view.groupToShowFirst; when: proxiesScreen.groups !== null }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: (Tr.revision, Tr.text("nodeSelection"))
        canGoBack: view.StackView.index > 0
        onBackRequested: view.goBack()
        actions: [
            Item {
                objectName: "delayTestButton"
                width: 48
                height: 48
                visible: view.hasGroups
                IconButton {
                    anchors.fill: parent
                    visible: !proxiesScreen.testing
                    iconName: "speed"
                    onClicked: proxiesScreen.testCurrentGroup()
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    padding: 0
                    visible: proxiesScreen.testing
                    running: visible
                    Material.accent: Theme.primary
                }
            }
        ]

        Loader {
            anchors.fill: parent
            active: view.hasGroups
            visible: active
            sourceComponent: Column {
                ProxiesTabs {
                    id: tabs
                    width: parent.width
                    height: parent.height - section.height
                    screen: proxiesScreen
                    groups: view.groups
                    onChosen: { view.nodeChosen(); view.goBack() }
                }
                LockedNodesSection {
                    id: section
                    width: parent.width
                    screen: proxiesScreen
                }
            }
        }
        Loader {
            anchors.fill: parent
            active: !view.hasGroups
            visible: active
            sourceComponent: LockedNodesGrid { screen: proxiesScreen }
        }
    }
}
