import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
import "account"

// The profile tab ("我的"): the account with its plan, expiry, traffic and balance and the
// top-up, the help-and-support entries, and account management. Opened for "/home" until the
// home page exists, it also imports the account's subscription there.
Page {
    id: page
    property string route: "/home"
    property var argument
    objectName: "page:" + route
    padding: 0
    // The home page's plans tab, and its settings hub.
    signal plansRequested()
    signal settingsRequested()
    background: Rectangle { color: Theme.surface }

    function roleColor(role) {
        return role === "error" ? Theme.error : role === "warning" ? Qt.rgba(251 / 255, 140 / 255, 0, 1)
             : role === "primary" ? Theme.primary : Theme.onSurfaceVariant
    }

    ProfileScreen {
        id: vm
        onReplaceRequested: function (r) { App.resetRoute(r) }
        onPushRequested: function (r) { App.navigate(r) }
        onNoticeRequested: function (t) { Messages.show(t) }
        onOpenUrlRequested: function (u) { if (!Qt.openUrlExternally(u)) Messages.show((Tr.revision, Tr.text("unableToOpenLink")) + "：" + u) }
        onPlansRequested: page.plansRequested()
        onPlanDetailRequested: function (id) { Messages.show((Tr.revision, Tr.text("planDetail"))) }
        onPaymentRequested: function (tradeNo) { rechargeDialog.close(); App.navigate("/payment", tradeNo) }
    }
    SubscriptionImportScreen {
        id: importer
        onNoticeRequested: function (t) { Messages.show(t) }
    }
    Component.onCompleted: {
        vm.start()
        if (page.route === "/home") importer.importConfig(0)
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: "我的"
        canGoBack: false
        actions: [
            IconButton {
                objectName: "settingsButton"
                iconName: "pages_settings"
                ToolTip.visible: hovered
                ToolTip.text: (Tr.revision, Tr.text("settings"))
                onClicked: page.settingsRequested()
            }
        ]

        // Loading, with the way out after eight seconds.
        Column {
            visible: vm.state === "loading"
            anchors.centerIn: parent
            spacing: 24
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible }
            Button {
                visible: vm.showLogoutEscape
                anchors.horizontalCenter: parent.horizontalCenter
                text: (Tr.revision, Tr.text("logout"))
                Material.foreground: Theme.error
                onClicked: logoutDialog.open()
            }
        }
        Column {
            visible: vm.state === "error"
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            Label {
                objectName: "profileError"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: (Tr.revision, Tr.text("getMessageFailed")) + ": " + vm.errorText
                color: Theme.error
            }
            Button { anchors.horizontalCenter: parent.horizontalCenter; highlighted: true; text: "\u21BB " + (Tr.revision, Tr.text("retry")); onClicked: vm.refresh() }
            Button { anchors.horizontalCenter: parent.horizontalCenter; text: (Tr.revision, Tr.text("logout")); Material.foreground: Theme.error; onClicked: logoutDialog.open() }
        }
        Label {
            visible: vm.state === "empty"
            anchors.centerIn: parent
            text: (Tr.revision, Tr.text("noMessage"))
        }

        Flickable {
            id: scroller
            visible: vm.state === "data"
            anchors.fill: parent
            contentHeight: cards.height + 32
            clip: true
            ScrollBar.vertical: ScrollBar {}
            onDragEnded: if (contentY < -60) vm.refresh()
            Column {
                id: cards
                x: Math.max(16, (parent.width - width) / 2)
                y: 16
                width: Math.min(parent.width - 32, 720)
                spacing: 16

                // The user card.
                Pane {
                    objectName: "userCard"
                    width: parent.width
                    padding: 16
                    background: Rectangle { radius: 12; color: Theme.surfaceContainerLow; border.color: Theme.surfaceVariant }
                    Column {
                        width: parent.width
                        spacing: 12
                        Row {
                            spacing: 12
                            width: parent.width
                            Rectangle {
                                width: 48; height: 48; radius: 24
                                color: Theme.primary
                                Label { anchors.centerIn: parent; text: vm.initial; color: Theme.onPrimary; font.pixelSize: 20; font.weight: Font.Bold }
                            }
                            Column {
                                width: parent.width - 60
                                anchors.verticalCenter: parent.verticalCenter
                                Label { objectName: "profileEmail"; width: parent.width; elide: Text.ElideRight; text: vm.email; font.weight: Font.Bold }
                                Label { visible: vm.planName !== ""; width: parent.width; elide: Text.ElideRight; text: vm.planName; color: Theme.primary }
                            }
                        }
                        Rectangle { width: parent.width; height: 1; color: Theme.surfaceVariant }
                        Item {
                            width: parent.width
                            height: 24
                            Label { anchors.verticalCenter: parent.verticalCenter; text: "\u23F2 " + (Tr.revision, Tr.text("subscriptionInfo")) }
                            Label {
                                objectName: "expiryText"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: vm.expiryText
                                color: page.roleColor(vm.expiryRole)
                                font.underline: vm.expiryUnderlined
                                MouseArea { anchors.fill: parent; cursorShape: vm.expiryUnderlined ? Qt.PointingHandCursor : Qt.ArrowCursor; onClicked: vm.tapExpiry() }
                            }
                        }
                        Item {
                            width: parent.width
                            height: 24
                            Label { anchors.verticalCenter: parent.verticalCenter; text: (Tr.revision, Tr.text("alreadyTraffic")) }
                            Label { objectName: "trafficText"; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: vm.trafficText }
                        }
                        Rectangle {
                            width: parent.width
                            height: 6
                            radius: 3
                            color: Theme.surfaceVariant
                            Rectangle { width: parent.width * vm.usedShare; height: parent.height; radius: 3; color: page.roleColor(vm.usedShareRole) }
                        }
                        Rectangle { width: parent.width; height: 1; color: Theme.surfaceVariant }
                        Label { text: "\u{1F45B} " + (Tr.revision, Tr.text("accountInfo")) }
                        Rectangle {
                            width: parent.width
                            height: 72
                            radius: 12
                            color: Theme.primaryContainer
                            Column {
                                x: 16
                                anchors.verticalCenter: parent.verticalCenter
                                Label { text: (Tr.revision, Tr.text("balance")); color: Theme.onPrimaryContainer; font.pixelSize: 12 }
                                Label { objectName: "balanceText"; text: vm.balanceText; color: Theme.onPrimaryContainer; font.pixelSize: 22; font.weight: Font.Bold }
                            }
                            Button {
                                objectName: "rechargeButton"
                                anchors.right: parent.right
                                anchors.rightMargin: 12
                                anchors.verticalCenter: parent.verticalCenter
                                highlighted: true
                                text: "+ " + (Tr.revision, Tr.text("recharge"))
                                onClicked: { amountField.text = ""; vm.clearRechargeError(); rechargeDialog.open() }
                            }
                        }
                    }
                }

                // The support card.
                Pane {
                    objectName: "supportCard"
                    width: parent.width
                    padding: 16
                    background: Rectangle { radius: 12; color: Theme.surfaceContainerLow; border.color: Theme.surfaceVariant }
                    Column {
                        width: parent.width
                        spacing: 12
                        Label { text: "\u{1F6DF} " + (Tr.revision, Tr.text("helpAndSupport")); font.weight: Font.Bold }
                        Repeater {
                            model: [
                                { k: "inviteRewards", route: "/invite_rewards", show: true, value: vm.commissionText },
                                { k: "orders", route: "/orders", show: true, value: "" },
                                { k: "trafficDetail", route: "/traffic_detail", show: vm.showTrafficDetail, value: "" },
                                { k: "myTickets", route: "/tickets", show: vm.showTickets, value: "" },
                                { k: "onlineCustomerService", route: "/customer_service", show: vm.showLiveChat, value: "" }
                            ]
                            ItemDelegate {
                                visible: modelData.show
                                width: parent.width
                                height: visible ? 48 : 0
                                objectName: "entry:" + modelData.k
                                background: Rectangle { radius: 8; color: Theme.surfaceContainer }
                                contentItem: Item {
                                    Label { anchors.verticalCenter: parent.verticalCenter; text: (Tr.revision, Tr.text(modelData.k)) }
                                    Label {
                                        anchors.right: arrow.left
                                        anchors.rightMargin: 8
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData.value
                                        color: Theme.primary
                                    }
                                    Label { id: arrow; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter; text: "\u203A"; font.pixelSize: 20 }
                                }
                                onClicked: App.navigate(modelData.route)
                            }
                        }
                        Row {
                            width: parent.width
                            spacing: vm.showWebsite && vm.showGroup ? 12 : 0
                            visible: vm.showWebsite || vm.showGroup
                            Button {
                                visible: vm.showWebsite
                                width: (parent.width - parent.spacing) / (vm.showGroup ? 2 : 1)
                                text: (Tr.revision, Tr.text("officialWebsite"))
                                onClicked: vm.launchUrl("website")
                            }
                            Button {
                                visible: vm.showGroup
                                width: (parent.width - parent.spacing) / (vm.showWebsite ? 2 : 1)
                                text: (Tr.revision, Tr.text("joinGroup"))
                                onClicked: vm.launchUrl("group")
                            }
                        }
                    }
                }

                // The account card.
                Pane {
                    objectName: "accountCard"
                    width: parent.width
                    padding: 16
                    background: Rectangle { radius: 12; color: Theme.surfaceContainerLow; border.color: Theme.surfaceVariant }
                    Column {
                        width: parent.width
                        spacing: 12
                        Label { text: (Tr.revision, Tr.text("accountManagement")); font.weight: Font.Bold; color: Theme.error }
                        Button {
                            objectName: "changePasswordButton"
                            width: parent.width
                            flat: false
                            text: "\u{1F512} " + (Tr.revision, Tr.text("changePassword"))
                            onClicked: vm.openRoute("/change_password")
                        }
                        Button {
                            objectName: "logoutButton"
                            width: parent.width
                            highlighted: true
                            Material.accent: Theme.error
                            text: (Tr.revision, Tr.text("logout"))
                            onClicked: logoutDialog.open()
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: logoutDialog
        objectName: "logoutDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: Math.min(parent.width - 48, 360)
        title: (Tr.revision, Tr.text("logout"))
        background: Rectangle { color: Theme.surface; radius: 12 }
        Label { width: parent.width; wrapMode: Text.Wrap; text: (Tr.revision, Tr.text("logoutConfirm")) }
        footer: DialogButtonBox {
            Button { flat: true; text: (Tr.revision, Tr.text("cancel")); onClicked: logoutDialog.close() }
            Button {
                flat: true
                text: (Tr.revision, Tr.text("confirmLogout"))
                Material.foreground: Theme.error
                onClicked: { logoutDialog.close(); vm.confirmLogout() }
            }
        }
    }

    Dialog {
        id: rechargeDialog
        objectName: "rechargeDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        width: Math.min(parent.width - 48, 380)
        title: (Tr.revision, Tr.text("recharge"))
        background: Rectangle { color: Theme.surface; radius: 12 }
        onClosed: vm.rechargeClosed()
        Column {
            width: parent.width
            spacing: 8
            TextField {
                id: amountField
                objectName: "amountField"
                width: parent.width
                enabled: !vm.rechargeLoading
                placeholderText: "¥ " + (Tr.revision, Tr.text("rechargeDesc"))
                inputMethodHints: Qt.ImhFormattedNumbersOnly
                onTextChanged: vm.clearRechargeError()
            }
            Label { visible: vm.rechargeError !== ""; width: parent.width; wrapMode: Text.Wrap; text: vm.rechargeError; color: Theme.error; font.pixelSize: 12 }
            Label { width: parent.width; wrapMode: Text.Wrap; text: (Tr.revision, Tr.text("rechargeHint")); color: Theme.onSurfaceVariant; font.pixelSize: 12 }
            BusyIndicator { visible: vm.rechargeLoading; running: visible; anchors.horizontalCenter: parent.horizontalCenter }
        }
        footer: DialogButtonBox {
            Button { flat: true; enabled: !vm.rechargeLoading; text: (Tr.revision, Tr.text("cancel")); onClicked: rechargeDialog.close() }
            Button { flat: true; enabled: !vm.rechargeLoading; text: (Tr.revision, Tr.text("confirm")); onClicked: vm.createRechargeOrder(amountField.text) }
        }
    }
}
