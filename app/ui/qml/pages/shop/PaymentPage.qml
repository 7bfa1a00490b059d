import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lunvo

// The checkout of one order (its trade number is the page's argument): the order's price
// breakdown and status, the payment channels, the pay button with the channel's fee, then
// either the home page (settled at once) or the browser for the payment address, after the
// user confirmed its host, with the dialog that checks the order's status on request.
Item {
    id: page
    property var argument
    property string route: ""
    readonly property var model: checkout.model
    objectName: "paymentPage"
    implicitWidth: 390
    implicitHeight: 804

    function close() { if (page.StackView.view && page.StackView.index > 0) page.StackView.view.pop() }

    ShopCheckout {
        id: checkout
        tradeNo: page.argument !== undefined && page.argument !== null ? String(page.argument) : ""
    }

    Connections {
        target: page.model
        function onNotice(text, tone, ms) { Messages.show(text) }
        function onPlanChangeConfirmRequested(text) { planChange.text = text; planChange.open() }
        function onLinkConfirmRequested(url, host) { linkConfirm.url = url; linkConfirm.text = host; linkConfirm.open() }
        function onPaymentConfirmRequested() { paidDialog.open() }
        function onPaymentConfirmClosed() { paidDialog.close() }
        function onHomeRequested(text, ms) {
            App.resetRoute("/home")
            if (text !== "") Messages.show(text)
        }
        function onCloseRequested(result) { page.close() }
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: (Tr.revision, Tr.text("orderPayment"))
        canGoBack: true
        onBackRequested: page.close()
        status: !page.model || page.model.loading ? "loading" : (page.model.errorText !== "" ? "error" : "ready")
        errorText: page.model ? page.model.errorText : ""
        onRetryRequested: if (page.model) page.model.load()

        Flickable {
            anchors.fill: parent
            contentHeight: column.height + 32
            clip: true
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: column
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 16

                CommonCard {
                    objectName: "orderBox"
                    width: parent.width
                    height: orderColumn.height + 32
                    Column {
                        id: orderColumn
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 8
                        Label {
                            text: (Tr.revision, Tr.text("orderInfo"))
                            font.bold: true
                            font.pixelSize: 16
                            color: Theme.onSurface
                        }
                        Repeater {
                            model: page.model ? page.model.orderRows : []
                            RowLayout {
                                width: orderColumn.width
                                Label {
                                    Layout.fillWidth: true
                                    text: modelData.label
                                    elide: Text.ElideRight
                                    color: Theme.onSurfaceVariant
                                }
                                Label {
                                    text: modelData.value
                                    font.bold: modelData.tone !== "struck"
                                    font.strikeout: modelData.tone === "struck"
                                    opacity: modelData.tone === "struck" ? 0.6 : 1
                                    color: modelData.tone === "green" ? "#2e7d32"
                                         : modelData.tone === "red" ? "#c62828"
                                         : modelData.tone === "error" ? Theme.error
                                         : modelData.tone === "primary" ? Theme.primary : Theme.onSurface
                                }
                            }
                        }
                    }
                }

                Label {
                    text: (Tr.revision, Tr.text("selectPaymentMethod"))
                    font.bold: true
                    font.pixelSize: 16
                    color: Theme.onSurface
                }

                Column {
                    width: parent.width
                    spacing: 8
                    visible: page.model && page.model.methods.length > 0
                    Repeater {
                        model: page.model ? page.model.methods : []
                        Rectangle {
                            id: methodCard
                            objectName: "paymentMethod"
                            readonly property bool chosen: page.model.selectedIndex === index
                            width: parent.width
                            height: 64
                            radius: 12
                            color: chosen ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08) : "transparent"
                            border.width: chosen ? 2 : 1
                            border.color: chosen ? Theme.primary : Theme.outlineVariant
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 12
                                anchors.rightMargin: 12
                                spacing: 12
                                Image {
                                    Layout.preferredWidth: 32
                                    Layout.preferredHeight: 32
                                    source: modelData.icon
                                    visible: status === Image.Ready
                                }
                                Column {
                                    Layout.fillWidth: true
                                    Label {
                                        width: parent.width
                                        text: modelData.name
                                        font.bold: true
                                        elide: Text.ElideRight
                                        color: Theme.onSurface
                                    }
                                    Label {
                                        width: parent.width
                                        visible: modelData.feeLine !== undefined
                                        text: modelData.feeLine !== undefined ? modelData.feeLine : ""
                                        font.pixelSize: 12
                                        elide: Text.ElideRight
                                        color: Theme.onSurfaceVariant
                                    }
                                }
                                Label {
                                    visible: methodCard.chosen
                                    text: "✓"
                                    color: Theme.primary
                                    font.bold: true
                                }
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: page.model.select(index)
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "noPaymentMethod"
                    visible: page.model && page.model.methods.length === 0
                    width: parent.width
                    height: 48
                    radius: 12
                    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
                    Label {
                        anchors.centerIn: parent
                        text: (Tr.revision, Tr.text("noPaymentMethod"))
                        color: Theme.onSurfaceVariant
                    }
                }

                Button {
                    objectName: "payButton"
                    width: parent.width
                    height: 50
                    highlighted: true
                    enabled: page.model && page.model.payEnabled
                    text: !page.model || page.model.methods.length === 0 ? (Tr.revision, Tr.text("noPaymentMethod"))
                        : (Tr.revision, Tr.text("immediatelyPay")) + " " + page.model.finalAmountText
                    onClicked: page.model.submit()
                }

                CommonCard {
                    width: parent.width
                    height: instructions.height + 32
                    Column {
                        id: instructions
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 6
                        Label {
                            text: (Tr.revision, Tr.text("paymentInstructions"))
                            font.bold: true
                            color: Theme.onSurface
                        }
                        Repeater {
                            model: ["paymentInstructions1", "paymentInstructions2", "paymentInstructions3"]
                            Label {
                                width: instructions.width
                                text: (Tr.revision, Tr.text(modelData))
                                wrapMode: Text.Wrap
                                font.pixelSize: 13
                                color: Theme.onSurfaceVariant
                            }
                        }
                    }
                }
            }
        }
    }

    ConfirmDialog {
        id: planChange
        parent: Overlay.overlay
        anchors.centerIn: parent
        title: (Tr.revision, Tr.text("changePlanConfirmTitle"))
        confirmText: (Tr.revision, Tr.text("confirmChangePlan"))
        onDone: (answer) => page.model.answerPlanChange(answer === true)
    }

    // The host the payment address goes to, shown before the browser opens it.
    ConfirmDialog {
        id: linkConfirm
        objectName: "paymentLinkConfirm"
        property string url: ""
        parent: Overlay.overlay
        anchors.centerIn: parent
        title: (Tr.revision, Tr.text("redirectingToPayment"))
        confirmText: (Tr.revision, Tr.text("go"))
        onDone: (answer) => { if (answer === true) page.model.openConfirmed(url) }
    }

    KitDialog {
        id: paidDialog
        objectName: "paymentConfirmDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(page.width - 48, 340)
        closePolicy: Popup.NoAutoClose
        title: (Tr.revision, Tr.text("paymentConfirmTitle"))
        contentItem: Column {
            spacing: 12
            Label {
                width: parent.width
                text: (Tr.revision, Tr.text("paymentConfirmDescription"))
                wrapMode: Text.Wrap
                color: Theme.onSurfaceVariant
            }
            ProgressBar {
                width: parent.width
                indeterminate: true
                visible: page.model && page.model.checking
            }
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            padding: 12
            spacing: 4
            Button {
                objectName: "iHavePaid"
                flat: true
                enabled: page.model && !page.model.checking
                text: (Tr.revision, Tr.text("iHavePaid"))
                onClicked: page.model.iHavePaid()
            }
            Button {
                objectName: "thinkAgain"
                flat: true
                enabled: page.model && !page.model.checking
                text: (Tr.revision, Tr.text("thinkAgain"))
                onClicked: page.model.thinkAgain()
            }
        }
    }
}
