import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The top half of the account card: the plan, its expiry, the reset countdown, the traffic
// used against the quota and the one action the subscription needs.
Item {
    id: card
    property var screen
    readonly property string state_: screen ? screen.cardState : "loading"
    readonly property var info: screen ? screen.card : ({})
    signal actionRequested(int action)
    objectName: "subscriptionCard"
    implicitHeight: state_ === "loading" ? 180 : state_ === "data" ? body.implicitHeight : 120

    function toneColor(tone) {
        return tone === "error" ? Theme.error : tone === "warning" ? "#FB8C00" : Theme.primary
    }

    Column {
        visible: card.state_ === "loading"
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; width: 40; height: 40; running: parent.visible }
        Label { anchors.horizontalCenter: parent.horizontalCenter; text: (Tr.revision, Tr.text("loading")) }
    }
    Rectangle {
        visible: card.state_ === "error"
        anchors.fill: parent
        radius: 12
        color: Theme.errorContainer
        Column {
            anchors.centerIn: parent
            spacing: 8
            Label { anchors.horizontalCenter: parent.horizontalCenter; text: "\u26A0"; color: Theme.error; font.pixelSize: 32 }
            Label { anchors.horizontalCenter: parent.horizontalCenter; text: (Tr.revision, Tr.text("loadUserInfoFailed")) }
            Button {
                objectName: "subscriptionRetry"
                anchors.horizontalCenter: parent.horizontalCenter
                flat: true
                text: "\u21BB " + (Tr.revision, Tr.text("retry"))
                onClicked: card.screen.retry()
            }
        }
    }
    Label {
        visible: card.state_ === "empty"
        anchors.centerIn: parent
        text: (Tr.revision, Tr.text("loadUserInfoFailed"))
    }

    Column {
        id: body
        visible: card.state_ === "data"
        width: parent.width
        spacing: 12
        Item {
            width: parent.width
            height: Math.max(planBadge.height, expiry.height)
            Row {
                id: planBadge
                spacing: 8
                width: parent.width - expiry.width - 12
                // Anchored, not placed at x 0, so a mirrored layout moves it with the expiry.
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    width: 32; height: 32; radius: 16
                    color: Theme.primaryContainer
                    Label { anchors.centerIn: parent; text: "\u{1F3AB}"; font.pixelSize: 16 }
                }
                Label {
                    objectName: "planName"
                    width: parent.width - 40
                    anchors.verticalCenter: parent.verticalCenter
                    elide: Text.ElideRight
                    font.weight: Font.Bold
                    text: card.info.planName ? card.info.planName : (Tr.revision, Tr.text("noSubscription"))
                }
            }
            Column {
                id: expiry
                anchors.right: parent.right
                spacing: 4
                Label { anchors.right: parent.right; text: "\u{1F4C5} " + (Tr.revision, Tr.text("expirationTime")); font.pixelSize: 12; color: Theme.onSurfaceVariant }
                Rectangle {
                    anchors.right: parent.right
                    width: pill.implicitWidth + 16
                    height: pill.implicitHeight + 6
                    radius: height / 2
                    readonly property color tone: card.info.expiryAlert ? Theme.error : Theme.primary
                    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
                    Label {
                        id: pill
                        objectName: "expiryPill"
                        anchors.centerIn: parent
                        font.pixelSize: 12
                        color: parent.tone
                        text: card.info.expiryIsKey ? (Tr.revision, Tr.text(card.info.expiryText)) : (card.info.expiryText || "")
                    }
                }
            }
        }
        Label {
            visible: card.info.resetDay !== undefined && card.info.resetDay !== null
            width: parent.width
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
            text: "\u2139 " + (Tr.revision, Tr.text("trafficResetDayA")) + " " + card.info.resetDay + " " + Tr.text("trafficResetDayB")
        }
        Rectangle {
            width: parent.width
            height: usage.implicitHeight + 24
            radius: 12
            color: Theme.surfaceContainer
            Column {
                id: usage
                x: 12; y: 12
                width: parent.width - 24
                spacing: 8
                Item {
                    width: parent.width
                    height: usedLabel.implicitHeight
                    Label { id: usedLabel; anchors.left: parent.left; text: "\u25D4 " + (Tr.revision, Tr.text("alreadyTraffic")) }
                    Label {
                        objectName: "usageText"
                        anchors.right: parent.right
                        text: (card.info.usedText || "") + " / " + (card.info.totalText || "")
                        color: card.toneColor(card.info.usageTone)
                        font.weight: Font.Bold
                    }
                }
                Rectangle {
                    width: parent.width; height: 6; radius: 3
                    color: Theme.surfaceVariant
                    Rectangle { width: parent.width * (card.info.ratio || 0); height: 6; radius: 3; color: card.toneColor(card.info.usageTone) }
                }
            }
        }
        Button {
            id: action
            objectName: "subscriptionAction"
            visible: (card.info.actionLabelKey || "") !== ""
            width: parent.width
            scale: pressed ? 0.95 : 1.0
            Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.InOutQuad } }
            Material.background: card.info.actionAlert ? Theme.errorContainer : Theme.primaryContainer
            Material.foreground: card.info.actionAlert ? Theme.error : Theme.onPrimaryContainer
            text: visible ? (Tr.revision, Tr.text(card.info.actionLabelKey)) : ""
            onClicked: card.actionRequested(card.info.action)
        }
    }
}
