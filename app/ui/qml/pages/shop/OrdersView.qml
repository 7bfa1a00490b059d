import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import Lunvo

// The user's orders as the service returns them; an order waiting for payment can be
// cancelled or paid (its checkout opens above the list).
Item {
    id: view
    property var argument
    property string route: ""
    readonly property var model: orders.model
    objectName: "ordersView"
    implicitWidth: 390
    implicitHeight: 804

    function close() { if (view.StackView.view && view.StackView.index > 0) view.StackView.view.pop() }

    ShopOrders { id: orders }
    Component { id: paymentPage; PaymentPage {} }

    Connections {
        target: view.model
        function onNotice(text, tone, ms) { Messages.show(text) }
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: (Tr.revision, Tr.text("orders"))
        canGoBack: true
        onBackRequested: view.close()
        status: !view.model || view.model.loading ? "loading"
              : view.model.errorText !== "" ? "error"
              : view.model.orders.length === 0 ? "empty" : "ready"
        errorText: view.model ? view.model.errorText : ""
        emptyText: (Tr.revision, Tr.text("noOrderRecord"))
        onRetryRequested: view.model.reload()

        ListView {
            id: list
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
            clip: true
            model: view.model ? view.model.orders : []
            ScrollBar.vertical: CommonScrollBar {}
            onDragEnded: if (atYBeginning && verticalOvershoot < -60) view.model.reload()

            // A plain card: the kit's card disables what it holds unless it is pressable itself.
            delegate: Rectangle {
                objectName: "orderCard"
                width: list.width
                height: card.height + 32
                radius: 12
                color: Theme.surface
                border.color: Kit.alpha(Theme.onSurface, 0.15)
                Column {
                    id: card
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 6
                    RowLayout {
                        width: parent.width
                        Label {
                            Layout.fillWidth: true
                            text: modelData.name
                            font.bold: true
                            elide: Text.ElideRight
                            color: Theme.onSurface
                        }
                        Label {
                            text: modelData.statusText
                            color: modelData.tone === "amber" ? "#ff8f00"
                                 : modelData.tone === "primary" ? Theme.primary
                                 : modelData.tone === "green" ? "#2e7d32"
                                 : modelData.tone === "error" ? Theme.error : Theme.onSurfaceVariant
                        }
                    }
                    Label {
                        width: parent.width
                        horizontalAlignment: Text.AlignRight
                        text: modelData.amount
                        font.bold: true
                        font.pixelSize: 18
                        color: Theme.primary
                    }
                    Row {
                        objectName: "tradeNoLine"
                        width: parent.width
                        spacing: 4
                        Label {
                            id: tradeNo
                            width: Math.min(implicitWidth, parent.width - 20)
                            text: (Tr.revision, Tr.text("tradeNo")) + "：" + modelData.tradeNo
                            elide: Text.ElideMiddle
                            color: Theme.onSurfaceVariant
                        }
                        IconImage {
                            anchors.verticalCenter: tradeNo.verticalCenter
                            width: 16
                            height: 16
                            source: "qrc:/lunvo/icons/kit_copy.svg"
                            color: Theme.onSurfaceVariant
                        }
                        TapHandler {
                            onTapped: { orders.copy(modelData.tradeNo); Messages.show((Tr.revision, Tr.text("copyTradeNo"))) }
                        }
                    }
                    Label { width: parent.width; text: modelData.created; elide: Text.ElideRight; color: Theme.onSurfaceVariant }
                    Label {
                        width: parent.width
                        visible: modelData.paid !== ""
                        text: modelData.paid
                        elide: Text.ElideRight
                        color: Theme.onSurfaceVariant
                    }
                    Row {
                        visible: modelData.actionable
                        anchors.right: parent.right
                        spacing: 8
                        Button {
                            objectName: "cancelOrder"
                            flat: true
                            enabled: !modelData.cancelling
                            text: modelData.cancelling ? "…" : (Tr.revision, Tr.text("cancel"))
                            onClicked: view.model.cancel(modelData.tradeNo)
                        }
                        Button {
                            objectName: "payOrder"
                            highlighted: true
                            Material.background: Theme.primary
                            Material.foreground: Theme.onPrimary
                            text: (Tr.revision, Tr.text("pay"))
                            onClicked: if (view.StackView.view) view.StackView.view.push(paymentPage, { argument: modelData.tradeNo })
                        }
                    }
                }
            }
        }
    }
}
