import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import Lunvo

// The referral programme: the commission figures, the user's invite codes with their links,
// the commission history page by page, and the withdrawal and transfer dialogs.
Page {
    id: page
    property string route: "/invite_rewards"
    property var argument
    readonly property var model: invite.model
    objectName: "page:" + route
    padding: 0
    background: Rectangle { color: Theme.surface }

    SupportInvite { id: invite }

    Connections {
        target: page.model
        function onNotice(text, tone) { Messages.show(text) }
        function onDialogDone() { withdrawDialog.close(); transferDialog.close() }
    }

    // A small card: its label over its value.
    component StatCard: Rectangle {
        property string label
        property string value
        Layout.fillWidth: true
        Layout.preferredHeight: 76
        radius: 12
        color: Theme.surfaceContainerLow
        Column {
            anchors.fill: parent
            anchors.margins: 12
            spacing: 6
            Label { width: parent.width; text: label; elide: Text.ElideRight; color: Theme.onSurfaceVariant; font.pixelSize: 13 }
            Label { width: parent.width; text: value; elide: Text.ElideRight; color: Theme.onSurface; font.pixelSize: 20; font.bold: true }
        }
    }
    component Card: Rectangle {
        default property alias content: inner.data
        width: parent ? parent.width : 0
        height: inner.height + 32
        radius: 12
        color: Theme.surface
        border.color: Kit.alpha(Theme.onSurface, 0.15)
        Column { id: inner; x: 16; y: 16; width: parent.width - 32; spacing: 10 }
    }

    PageFrame {
        anchors.fill: parent
        title: (Tr.revision, Tr.text("inviteRewards"))
        canGoBack: true
        onBackRequested: App.back()

        // Loading: the indicator over its line.
        Column {
            visible: !page.model || page.model.loading
            anchors.centerIn: parent
            spacing: 12
            BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible }
            Label { text: (Tr.revision, Tr.text("loadingInviteInfo")); color: Theme.onSurfaceVariant }
        }
        Column {
            objectName: "inviteError"
            visible: page.model && !page.model.loading && page.model.errorText !== ""
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            IconImage {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64; height: 64
                source: "qrc:/lunvo/icons/kit_error.svg"
                color: Theme.error
            }
            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: (Tr.revision, Tr.text("loadInviteInfoFailed")) + "：" + (page.model ? page.model.errorText : "")
                color: Theme.error
            }
            Button {
                anchors.horizontalCenter: parent.horizontalCenter
                text: (Tr.revision, Tr.text("retry"))
                onClicked: page.model.load()
            }
        }

        Flickable {
            id: flick
            objectName: "inviteBody"
            visible: page.model && !page.model.loading && page.model.errorText === ""
            anchors.fill: parent
            contentHeight: body.height + 32
            clip: true
            ScrollBar.vertical: CommonScrollBar {}
            onDragEnded: if (atYBeginning && verticalOvershoot < -60) page.model.load()

            Column {
                id: body
                x: (flick.width - width) / 2
                y: 16
                width: Math.min(flick.width - 32, 720)
                spacing: 16
                readonly property var stats: page.model ? page.model.stats : ({})

                GridLayout {
                    width: parent.width
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 12
                    StatCard { label: (Tr.revision, Tr.text("registeredUsers")); value: String(body.stats.registeredUsers) }
                    StatCard { label: (Tr.revision, Tr.text("totalCommission")); value: body.stats.total || "" }
                    StatCard { label: (Tr.revision, Tr.text("pendingCommission")); value: body.stats.pending || "" }
                    StatCard { label: (Tr.revision, Tr.text("commissionRate")); value: body.stats.rate || "" }
                }

                Card {
                    objectName: "availableCard"
                    Label { text: (Tr.revision, Tr.text("availableCommission")); color: Theme.onSurfaceVariant }
                    Label {
                        objectName: "availableAmount"
                        text: body.stats.available || ""
                        font.pixelSize: 28
                        font.bold: true
                        color: "#2e7d32"
                    }
                    Flow {
                        width: parent.width
                        spacing: 8
                        Button {
                            objectName: "transferButton"
                            highlighted: true
                            Material.background: Theme.primary
                            Material.foreground: Theme.onPrimary
                            enabled: body.stats.actionsEnabled === true
                            text: (Tr.revision, Tr.text("transferToBalance"))
                            onClicked: transferDialog.show()
                        }
                        Button {
                            objectName: "withdrawButton"
                            visible: body.stats.withdrawVisible === true
                            enabled: body.stats.actionsEnabled === true
                            text: (Tr.revision, Tr.text("applyWithdraw"))
                            onClicked: withdrawDialog.show()
                        }
                    }
                }

                Card {
                    objectName: "inviteCodeCard"
                    Label { text: (Tr.revision, Tr.text("myInviteCodes")); font.bold: true; font.pixelSize: 16; color: Theme.onSurface }
                    Label {
                        width: parent.width
                        text: (Tr.revision, Tr.text("inviteCodeDesc"))
                        wrapMode: Text.Wrap
                        color: Theme.onSurfaceVariant
                    }
                    Rectangle {
                        visible: page.model && page.model.codes.length === 0
                        width: parent.width
                        height: visible ? noCode.height + 24 : 0
                        radius: 8
                        color: Theme.surfaceContainerLow
                        Column {
                            id: noCode
                            x: 12; y: 12
                            width: parent.width - 24
                            spacing: 4
                            Label { text: (Tr.revision, Tr.text("noInviteCode")); font.bold: true; color: Theme.onSurface }
                            Label { width: parent.width; wrapMode: Text.Wrap; text: (Tr.revision, Tr.text("noInviteCodeDesc")); color: Theme.onSurfaceVariant }
                        }
                    }
                    Repeater {
                        model: page.model ? page.model.codes : []
                        delegate: Rectangle {
                            objectName: "inviteCodeItem"
                            width: parent.width
                            height: codeColumn.height + 24
                            radius: 8
                            color: Theme.surfaceContainerLow
                            Column {
                                id: codeColumn
                                x: 12; y: 12
                                width: parent.width - 24
                                spacing: 8
                                RowLayout {
                                    width: parent.width
                                    spacing: 8
                                    Button {
                                        Layout.fillWidth: true
                                        flat: true
                                        icon.source: "qrc:/lunvo/icons/kit_copy.svg"
                                        text: modelData.code
                                        onClicked: page.model.copyCode(modelData.code)
                                    }
                                    Button {
                                        Layout.fillWidth: true
                                        highlighted: true
                                        Material.background: Theme.primary
                                        Material.foreground: Theme.onPrimary
                                        icon.source: "qrc:/lunvo/icons/kit_api.svg"
                                        text: (Tr.revision, Tr.text("copyInviteLink"))
                                        onClicked: page.model.copyLink(modelData.code)
                                    }
                                }
                                Label {
                                    width: parent.width
                                    text: (Tr.revision, Tr.text("inviteLink")) + "：" + modelData.link
                                    font.family: "monospace"
                                    font.pixelSize: 12
                                    wrapMode: Text.WrapAnywhere
                                    color: Theme.onSurfaceVariant
                                }
                            }
                        }
                    }
                }

                Card {
                    objectName: "commissionCard"
                    Label { text: (Tr.revision, Tr.text("commissionDetails")); font.bold: true; font.pixelSize: 16; color: Theme.onSurface }
                    BusyIndicator {
                        visible: page.model && page.model.commissionLoading
                        running: visible
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                    Column {
                        visible: page.model && !page.model.commissionLoading && page.model.commissions.length === 0
                        width: parent.width
                        spacing: 4
                        Label { text: (Tr.revision, Tr.text("noCommissionRecord")); color: Theme.onSurface }
                        Label { width: parent.width; wrapMode: Text.Wrap; text: (Tr.revision, Tr.text("commissionRecordDesc")); color: Theme.onSurfaceVariant }
                    }
                    Repeater {
                        model: page.model && !page.model.commissionLoading ? page.model.commissions : []
                        delegate: Item {
                            objectName: "commissionRow"
                            width: parent.width
                            height: Math.max(lines.height, badge.height) + 12
                            Column {
                                id: lines
                                width: parent.width - badge.width - 12
                                spacing: 2
                                Label {
                                    width: parent.width
                                    elide: Text.ElideRight
                                    text: (Tr.revision, Tr.text("tradeNo")) + "：" + modelData.tradeNo
                                    font.family: "monospace"
                                    color: Theme.onSurface
                                }
                                Label { width: parent.width; elide: Text.ElideRight; text: (Tr.revision, Tr.text("orderAmount")) + "：" + modelData.orderAmount; color: Theme.onSurfaceVariant }
                                Label { width: parent.width; elide: Text.ElideRight; text: (Tr.revision, Tr.text("createdTime")) + "：" + modelData.date; color: Theme.onSurfaceVariant }
                            }
                            Column {
                                id: badge
                                anchors.right: parent.right
                                anchors.verticalCenter: lines.verticalCenter
                                spacing: 2
                                Rectangle {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: amount.implicitWidth + 20
                                    height: amount.implicitHeight + 8
                                    radius: height / 2
                                    color: Kit.alpha("#2e7d32", 0.12)
                                    Label { id: amount; anchors.centerIn: parent; text: modelData.amount; font.bold: true; color: "#2e7d32" }
                                }
                                Label { text: (Tr.revision, Tr.text("commissionAmount")); font.pixelSize: 11; color: Theme.onSurfaceVariant }
                            }
                            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.outlineVariant }
                        }
                    }
                    Row {
                        objectName: "commissionPager"
                        visible: page.model && page.model.showPager && page.model.commissions.length > 0
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 8
                        ToolButton {
                            objectName: "pagerBack"
                            enabled: page.model && page.model.page > 1
                            icon.source: "qrc:/lunvo/icons/kit_back.svg"
                            onClicked: page.model.changePage(page.model.page - 1)
                        }
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.model ? page.model.page + " / " + page.model.pages : ""
                            color: Theme.onSurface
                        }
                        ToolButton {
                            objectName: "pagerForward"
                            enabled: page.model && page.model.page < page.model.pages
                            icon.source: "qrc:/lunvo/icons/kit_chevron.svg"
                            onClicked: page.model.changePage(page.model.page + 1)
                        }
                    }
                }
            }
        }
    }

    // The two dialogs stay open after a refusal or a failure, with their input.
    KitDialog {
        id: withdrawDialog
        objectName: "withdrawDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 300
        closePolicy: Popup.NoAutoClose
        title: (Tr.revision, Tr.text("withdrawApplication"))
        property string problem: ""
        function show() { problem = ""; account.text = ""; method.currentIndex = method.count > 0 ? 0 : -1; open() }
        contentItem: Column {
            spacing: 10
            Rectangle {
                width: parent.width
                height: 52
                radius: 8
                color: Theme.surfaceContainerLow
                Column {
                    anchors.fill: parent
                    anchors.margins: 8
                    Label { text: (Tr.revision, Tr.text("availableCommissionAmount")); font.pixelSize: 12; color: Theme.onSurfaceVariant }
                    Label { text: page.model ? page.model.stats.available : "¥0.00"; font.bold: true; color: "#2e7d32" }
                }
            }
            Label { text: (Tr.revision, Tr.text("withdrawMethod")); font.pixelSize: 12; color: Theme.onSurfaceVariant }
            ComboBox {
                id: method
                width: parent.width
                enabled: !page.model.submitting
                model: page.model ? page.model.withdrawMethods : []
            }
            TextField {
                id: account
                width: parent.width
                enabled: !page.model.submitting
                placeholderText: (Tr.revision, Tr.text("withdrawAccount"))
            }
            Label { width: parent.width; wrapMode: Text.Wrap; text: (Tr.revision, Tr.text("withdrawDesc")); font.pixelSize: 12; color: Theme.onSurfaceVariant }
            Label { visible: withdrawDialog.problem !== ""; width: parent.width; wrapMode: Text.Wrap; text: withdrawDialog.problem; color: Theme.error }
            Row {
                visible: page.model && page.model.submitting
                spacing: 8
                BusyIndicator { width: 20; height: 20; running: parent.visible }
                Label { text: (Tr.revision, Tr.text("submittingApplication")); color: Theme.onSurfaceVariant }
            }
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            padding: 12
            spacing: 4
            Button {
                flat: true
                enabled: !page.model.submitting
                text: (Tr.revision, Tr.text("submitApplication"))
                onClicked: {
                    withdrawDialog.problem = page.model.withdrawError(method.currentText, account.text)
                    if (withdrawDialog.problem === "") page.model.withdraw(method.currentText, account.text)
                }
            }
            Button { flat: true; enabled: !page.model.submitting; text: (Tr.revision, Tr.text("cancel")); onClicked: withdrawDialog.close() }
        }
    }

    KitDialog {
        id: transferDialog
        objectName: "transferDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 300
        closePolicy: Popup.NoAutoClose
        title: (Tr.revision, Tr.text("commissionTransfer"))
        property string problem: ""
        // Taken when the dialog opens.
        property var availableCents: 0
        property string availableText: "¥0.00"
        function show() {
            problem = ""
            amount.text = ""
            availableCents = page.model ? page.model.stats.availableCents : 0
            availableText = page.model ? page.model.stats.available : "¥0.00"
            open()
        }
        contentItem: Column {
            spacing: 10
            Rectangle {
                width: parent.width
                height: 52
                radius: 8
                color: Theme.surfaceContainerLow
                Column {
                    anchors.fill: parent
                    anchors.margins: 8
                    Label { text: (Tr.revision, Tr.text("availableCommissionAmount")); font.pixelSize: 12; color: Theme.onSurfaceVariant }
                    Label { text: transferDialog.availableText; font.bold: true; color: "#2e7d32" }
                }
            }
            TextField {
                id: amount
                objectName: "transferAmount"
                width: parent.width
                enabled: !page.model.submitting
                inputMethodHints: Qt.ImhFormattedNumbersOnly
                placeholderText: (Tr.revision, Tr.text("transferAmount")) + " (元)"
            }
            Label { width: parent.width; wrapMode: Text.Wrap; text: (Tr.revision, Tr.text("transferDesc")); font.pixelSize: 12; color: Theme.onSurfaceVariant }
            Label { visible: transferDialog.problem !== ""; width: parent.width; wrapMode: Text.Wrap; text: transferDialog.problem; color: Theme.error }
            Row {
                visible: page.model && page.model.submitting
                spacing: 8
                BusyIndicator { width: 20; height: 20; running: parent.visible }
                Label { text: (Tr.revision, Tr.text("processingTransfer")); color: Theme.onSurfaceVariant }
            }
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            padding: 12
            spacing: 4
            Button {
                flat: true
                enabled: !page.model.submitting
                text: (Tr.revision, Tr.text("confirmTransfer"))
                onClicked: {
                    transferDialog.problem = page.model.transferError(amount.text.trim(), transferDialog.availableCents)
                    if (transferDialog.problem === "") page.model.transfer(amount.text.trim(), transferDialog.availableCents)
                }
            }
            Button { flat: true; enabled: !page.model.submitting; text: (Tr.revision, Tr.text("cancel")); onClicked: transferDialog.close() }
        }
    }
}
