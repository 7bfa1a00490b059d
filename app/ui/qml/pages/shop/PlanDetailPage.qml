import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lunvo

// The purchase of one plan (the page's argument: the plan's detail record, or its JSON text):
// its figures, the billing periods, the coupon check, the price preview and "Buy now", which
// creates the order and opens its checkout.
Item {
    id: page
    property var argument
    property string route: ""
    readonly property var model: detail.model
    objectName: "planDetailPage"
    implicitWidth: 390
    implicitHeight: 804

    function close() { if (page.StackView.view && page.StackView.index > 0) page.StackView.view.pop() }

    ShopPlanDetail {
        id: detail
        plan: typeof page.argument === "string" ? JSON.parse(page.argument) : (page.argument ? page.argument : ({}))
    }

    Component { id: paymentPage; PaymentPage {} }

    Connections {
        target: page.model
        function onNotice(text, tone, ms) { Messages.show(text) }
        function onPaymentRequested(tradeNo) {
            if (page.StackView.view) page.StackView.view.push(paymentPage, { argument: tradeNo })
        }
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: (Tr.revision, Tr.text("planDetail"))
        canGoBack: true
        onBackRequested: page.close()

        Flickable {
            anchors.fill: parent
            anchors.bottomMargin: bottomBar.height
            contentHeight: column.height + 32
            clip: true
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: column
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 16

                Rectangle {
                    objectName: "planHeader"
                    width: parent.width
                    height: header.height + 32
                    radius: 16
                    color: Theme.primaryContainer
                    Column {
                        id: header
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 8
                        Label {
                            width: parent.width
                            text: page.model ? page.model.name : ""
                            font.pixelSize: 22
                            font.bold: true
                            elide: Text.ElideRight
                            color: Theme.onPrimaryContainer
                        }
                        Label {
                            width: parent.width
                            text: page.model ? page.model.headerLine : ""
                            wrapMode: Text.Wrap
                            color: Theme.onPrimaryContainer
                        }
                        Label {
                            width: parent.width
                            visible: text !== ""
                            text: page.model ? page.model.resetLine : ""
                            color: Theme.onPrimaryContainer
                        }
                    }
                }

                Label {
                    text: (Tr.revision, Tr.text("selectPricePeriod"))
                    font.bold: true
                    font.pixelSize: 16
                    color: Theme.onSurface
                }

                Grid {
                    id: grid
                    objectName: "periodGrid"
                    readonly property bool wide: page.width > 600
                    columns: wide ? 3 : 2
                    spacing: 12
                    width: parent.width
                    readonly property real cardWidth: (width - spacing * (columns - 1)) / columns
                    Repeater {
                        model: page.model ? page.model.options : []
                        Rectangle {
                            objectName: "periodCard"
                            width: grid.cardWidth
                            height: grid.cardWidth / (grid.wide ? 3 : 2)
                            radius: 12
                            color: modelData.selected ? Theme.primaryContainer : Theme.surfaceContainerHigh
                            Column {
                                anchors.fill: parent
                                anchors.margins: 10
                                spacing: 4
                                Label {
                                    width: parent.width
                                    text: modelData.label + (modelData.selected ? " ✓" : "")
                                    font.bold: true
                                    elide: Text.ElideRight
                                    color: Theme.onSurface
                                }
                                Row {
                                    width: parent.width
                                    spacing: 6
                                    Label {
                                        id: price
                                        text: modelData.price
                                        font.bold: true
                                        color: Theme.primary
                                    }
                                    Label {
                                        width: parent.width - price.width - 6
                                        anchors.baseline: price.baseline
                                        text: modelData.perMonth
                                        font.pixelSize: 11
                                        elide: Text.ElideRight
                                        color: Theme.onSurfaceVariant
                                    }
                                }
                            }
                            MouseArea { anchors.fill: parent; onClicked: page.model.select(index) }
                        }
                    }
                }

                Label {
                    text: (Tr.revision, Tr.text("useCoupon"))
                    font.bold: true
                    font.pixelSize: 16
                    color: Theme.onSurface
                }

                RowLayout {
                    width: parent.width
                    spacing: 12
                    Column {
                        Layout.fillWidth: true
                        TextField {
                            id: couponField
                            objectName: "couponField"
                            width: parent.width
                            placeholderText: (Tr.revision, Tr.text("couponCodeInput"))
                        }
                        Label {
                            width: parent.width
                            visible: page.model && page.model.couponError !== ""
                            text: page.model ? page.model.couponError : ""
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            color: Theme.error
                        }
                    }
                    Button {
                        objectName: "checkCoupon"
                        Layout.preferredHeight: 48
                        Layout.alignment: Qt.AlignTop
                        enabled: page.model && !page.model.checking
                        text: page.model && page.model.checking ? "…" : (Tr.revision, Tr.text("check"))
                        onClicked: page.model.checkCoupon(couponField.text)
                    }
                }

                Rectangle {
                    objectName: "couponPanel"
                    visible: page.model && page.model.coupon.name !== undefined
                    width: parent.width
                    height: visible ? couponColumn.height + 24 : 0
                    radius: 12
                    color: Theme.secondaryContainer
                    Column {
                        id: couponColumn
                        x: 12
                        y: 12
                        width: parent.width - 24
                        Label {
                            width: parent.width
                            text: (page.model && page.model.coupon.name !== undefined ? page.model.coupon.name : "")
                            font.bold: true
                            elide: Text.ElideRight
                            color: Theme.onSecondaryContainer
                        }
                        Label {
                            width: parent.width
                            text: page.model && page.model.coupon.line !== undefined ? page.model.coupon.line : ""
                            elide: Text.ElideRight
                            color: Theme.onSecondaryContainer
                        }
                    }
                }

                CommonCard {
                    objectName: "summaryCard"
                    visible: page.model && page.model.summary.length > 0
                    width: parent.width
                    height: visible ? summary.height + 32 : 0
                    Column {
                        id: summary
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 8
                        Label {
                            text: (Tr.revision, Tr.text("paymentTotal"))
                            font.bold: true
                            font.pixelSize: 16
                            color: Theme.onSurface
                        }
                        Repeater {
                            model: page.model ? page.model.summary : []
                            Column {
                                width: summary.width
                                spacing: 8
                                Rectangle {
                                    visible: modelData.tone === "total"
                                    width: parent.width
                                    height: 1
                                    color: Theme.outlineVariant
                                }
                                RowLayout {
                                    width: parent.width
                                    Label {
                                        Layout.fillWidth: true
                                        text: modelData.label
                                        elide: Text.ElideRight
                                        color: Theme.onSurfaceVariant
                                    }
                                    Label {
                                        text: modelData.value
                                        font.bold: modelData.tone === "total"
                                        font.pixelSize: modelData.tone === "total" ? 18 : 14
                                        color: modelData.tone === "total" ? Theme.primary
                                             : modelData.tone === "error" ? Theme.error
                                             : modelData.tone === "tertiary" ? Theme.tertiary : Theme.onSurface
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            id: bottomBar
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 74
            color: Theme.surface
            Button {
                objectName: "buyNow"
                anchors.fill: parent
                anchors.margins: 12
                highlighted: true
                enabled: page.model && page.model.buyEnabled
                text: page.model && page.model.creating ? "…" : (Tr.revision, Tr.text("buyNow"))
                onClicked: page.model.buy()
            }
        }
    }
}
