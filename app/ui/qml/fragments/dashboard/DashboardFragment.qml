import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The dashboard: a fixed column of the service's banners, the account card (subscription and
// node), the current speeds, the start button, the rule/global switch and the public address.
// Each time it becomes the visible page it checks once for a notice to pop up, loads the
// banners when there are none and refreshes the account data.
Item {
    id: dashboard
    objectName: "dashboard"
    signal plansRequested()
    signal linkConfirmationRequested(url url, string host)

    function checkIn() { vm.checkIn() }

    DashboardScreen {
        id: vm
        onNoticeRequested: function (title, content) { noticeTimer.title = title; noticeTimer.content = content; noticeTimer.restart() }
        onLinkConfirmationRequested: function (url, host) { dashboard.linkConfirmationRequested(url, host) }
        onNotify: function (text) { Messages.show(text) }
    }
    onVisibleChanged: if (visible) vm.shown()
    Component.onCompleted: if (visible) vm.shown()

    // The notice pops up half a second later, if the dashboard is still shown.
    Timer {
        id: noticeTimer
        property string title
        property string content
        interval: 500
        onTriggered: if (dashboard.visible) { noticeDialog.noticeTitle = title; noticeDialog.content = content; noticeDialog.open() }
    }
    NoticeDialog { id: noticeDialog; screen: vm }
    NodePickerSheet { id: nodePicker; model: vm.proxySelector; visible: false }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 32
        clip: true
        ScrollBar.vertical: CommonScrollBar {}
        Column {
            id: column
            x: Math.max(16, (parent.width - width) / 2)
            y: 16
            width: Math.min(parent.width - 32, 640)
            spacing: 20

            CarouselBanner {
                width: parent.width
                screen: vm
            }

            Pane {
                objectName: "accountCard"
                width: parent.width
                padding: 16
                Material.elevation: 2
                background: Rectangle { radius: 12; color: Theme.surfaceContainerLow; border.color: Theme.surfaceVariant }
                Column {
                    width: parent.width
                    spacing: 12
                    SubscriptionCard {
                        width: parent.width
                        screen: vm
                        onActionRequested: function (a) { if (a === 1) dashboard.plansRequested() }
                    }
                    ProxySelector {
                        width: parent.width
                        visible: vm.proxySelector !== null
                        model: vm.proxySelector
                        onOpenRequested: nodePicker.show()
                    }
                }
            }

            Row {
                objectName: "speedRow"
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 24
                Label { text: "\u2191 " + vm.upText; color: "#4CAF50" }
                Label { text: "\u2193 " + vm.downText; color: Theme.primary }
            }

            StartButton {
                anchors.horizontalCenter: parent.horizontalCenter
                model: vm.startButton
            }

            Row {
                objectName: "modeSwitch"
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 8
                Repeater {
                    model: ["rule", "global"]
                    Button {
                        objectName: "mode:" + modelData
                        checkable: true
                        checked: vm.mode === modelData
                        highlighted: checked
                        text: (Tr.revision, Tr.text(modelData))
                        onClicked: vm.setMode(modelData)
                    }
                }
            }

            NetworkDetection {
                width: parent.width
                visible: vm.networkDetection !== null
                model: vm.networkDetection
            }
        }
    }
}
