import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The dashboard: a fixed column of the account card, the current speeds, the start button
// and the rule/global switch.
Item {
    id: dashboard
    objectName: "dashboard"
    signal plansRequested()

    DashboardScreen { id: vm }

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

            Pane {
                objectName: "accountCard"
                width: parent.width
                padding: 16
                Material.elevation: 2
                background: Rectangle { radius: 12; color: Theme.surfaceContainerLow; border.color: Theme.surfaceVariant }
                SubscriptionCard {
                    width: parent.width
                    screen: vm
                    onActionRequested: function (a) { if (a === 1) dashboard.plansRequested() }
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
        }
    }
}
