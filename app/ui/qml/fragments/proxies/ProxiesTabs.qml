import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lunvo

// The tab row of the groups over their pages. Every page stays alive while another is on
// screen, so its scroll position and cards survive a tab switch. When the row is wider than
// its space, the more button over its right end lists every group.
Item {
    id: tabs
    required property var screen
    required property var groups
    readonly property bool overflow: tabRow.contentWidth > tabRow.width
    readonly property bool mobile: Kit.viewMode(width) === "mobile"
    signal chosen()

    ListView {
        id: tabRow
        objectName: "tabRow"
        width: parent.width
        height: 48
        orientation: ListView.Horizontal
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        leftMargin: 16
        rightMargin: tabs.overflow ? 32 : 16
        model: tabs.groups
        currentIndex: tabs.groups.currentIndex
        onCurrentIndexChanged: positionViewAtIndex(currentIndex, ListView.Contain)
        delegate: AbstractButton {
            id: tab
            required property int index
            required property string name
            objectName: "tab_" + name
            height: 48
            leftPadding: 16
            rightPadding: 16
            hoverEnabled: false
            contentItem: Label {
                text: tab.name
                font.pixelSize: 14
                font.weight: Font.Medium
                verticalAlignment: Text.AlignVCenter
                color: tab.ListView.isCurrentItem ? Theme.primary : Theme.onSurfaceVariant
            }
            background: Rectangle {
                color: "transparent"
                Rectangle {
                    visible: tab.ListView.isCurrentItem
                    anchors.bottom: parent.bottom
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 16
                    height: 3
                    radius: 1.5
                    color: Theme.primary
                }
            }
            onClicked: tabs.groups.currentIndex = index
        }
    }

    // The more button on a background that fades in from the row's colour.
    Rectangle {
        objectName: "moreButton"
        visible: tabs.overflow
        anchors.right: parent.right
        width: 48
        height: tabRow.height
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Kit.alpha(Theme.surface, 0.1) }
            GradientStop { position: 0.1; color: Theme.surface }
            GradientStop { position: 1; color: Theme.surface }
        }
        IconButton {
            anchors.centerIn: parent
            iconName: tabs.mobile ? "expand_more" : "chevron"
            onClicked: groupList.show()
        }
    }

    StackLayout {
        anchors.top: tabRow.bottom
        anchors.topMargin: 8
        anchors.bottom: parent.bottom
        width: parent.width
        currentIndex: tabs.groups.currentIndex
        Repeater {
            model: tabs.groups
            ProxyGroupView {
                required property string name
                groupName: name
                proxies: tabs.screen.proxies(name)
                groups: tabs.groups
                onChosen: tabs.chosen()
            }
        }
    }

    GroupListSheet {
        id: groupList
        groups: tabs.groups
        viewWidth: tabs.width
        onPicked: function (index) { tabRow.positionViewAtIndex(index, ListView.Contain) }
    }
}
