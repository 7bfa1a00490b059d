import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// The plans tab: the recurring plans as cards with their figures, price and content; "Buy"
// reads the plan's detail and opens its purchase page.
Item {
    id: view
    property var argument
    property string route: ""
    objectName: "plansView"
    implicitWidth: 390
    implicitHeight: 804
    readonly property bool wide: width > 600
    readonly property alias frame: frame

    ShopPlans {
        id: plans
        // On its own route it pushes the purchase page itself; as the home page's tab, through
        // the frame's route.
        onPlanReady: (plan) => { if (view.StackView.view) view.StackView.view.push(detailPage, { argument: plan }); else App.navigate("/plan_detail", plan) }
        onNotice: (text) => Messages.show(text)
    }
    Component { id: detailPage; PlanDetailPage {} }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: "套餐"
        canGoBack: view.StackView.index > 0
        onBackRequested: if (view.StackView.view) view.StackView.view.pop()
        status: plans.loading ? "loading" : plans.errorText !== "" ? "error"
              : plans.plans.length === 0 ? "empty" : "ready"
        errorText: plans.errorText
        emptyText: plans.anyPlan ? (Tr.revision, Tr.text("noPeriodicPlan")) : (Tr.revision, Tr.text("noPlanUse"))
        onRetryRequested: plans.reload()

        GridView {
            id: grid
            anchors.fill: parent
            anchors.margins: view.wide ? 16 : 8
            readonly property int columns: view.wide ? 2 : 1
            cellWidth: width / columns
            cellHeight: cellWidth / (view.wide ? 0.95 : 0.85)
            clip: true
            model: plans.plans
            ScrollBar.vertical: CommonScrollBar {}
            onDragEnded: if (atYBeginning && verticalOvershoot < -60) plans.reload()

            delegate: Item {
                width: grid.cellWidth
                height: grid.cellHeight
                Rectangle {
                    objectName: "planCard"
                    anchors.fill: parent
                    anchors.margins: 8
                    radius: 16
                    clip: true
                    color: Theme.dark ? "#212121" : "#FAFAFA"
                    layer.enabled: true

                    Rectangle {
                        id: band
                        width: parent.width
                        height: 64
                        color: modelData.colour
                        Label {
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.right: priceRow.left
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.name
                            font.bold: true
                            font.pixelSize: 18
                            elide: Text.ElideRight
                            color: "white"
                        }
                        Row {
                            id: priceRow
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            visible: modelData.price !== ""
                            Label { id: priceLabel; text: modelData.price; font.bold: true; font.pixelSize: 22; color: "white" }
                            Label {
                                anchors.baseline: priceLabel.baseline
                                text: modelData.period
                                font.pixelSize: 12
                                color: Qt.rgba(1, 1, 1, 0.8)
                            }
                        }
                    }

                    Row {
                        id: figures
                        anchors.top: band.bottom
                        anchors.topMargin: 12
                        width: parent.width
                        Repeater {
                            model: [
                                { icon: "kit_download", label: "traffic", value: modelData.traffic },
                                { icon: "kit_computer", label: "device", value: modelData.device },
                                { icon: "kit_bolt", label: "speed", value: modelData.speed }
                            ]
                            Column {
                                width: figures.width / 3
                                spacing: 4
                                Rectangle {
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: 40; height: 40; radius: 20
                                    color: Kit.alpha(modelData.icon === "" ? Theme.primary : Theme.primary, 0.12)
                                    IconImage {
                                        anchors.centerIn: parent
                                        width: 22; height: 22
                                        source: "qrc:/lunvo/icons/" + modelData.icon + ".svg"
                                        color: Theme.primary
                                    }
                                }
                                Label {
                                    width: parent.width
                                    horizontalAlignment: Text.AlignHCenter
                                    text: (Tr.revision, Tr.text(modelData.label))
                                    font.pixelSize: 12
                                    elide: Text.ElideRight
                                    color: Theme.onSurfaceVariant
                                }
                                Label {
                                    width: parent.width
                                    horizontalAlignment: Text.AlignHCenter
                                    text: modelData.value
                                    font.bold: true
                                    elide: Text.ElideRight
                                    color: Theme.onSurface
                                }
                            }
                        }
                    }

                    Rectangle {
                        id: contentBox
                        objectName: "planContent"
                        visible: modelData.features !== undefined || modelData.html !== undefined
                        anchors.top: figures.bottom
                        anchors.topMargin: 12
                        anchors.bottom: buy.top
                        anchors.bottomMargin: 12
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.margins: 12
                        radius: 12
                        color: Kit.alpha(Theme.primary, 0.05)
                        Label {
                            id: contentTitle
                            x: 12; y: 8
                            text: (Tr.revision, Tr.text("planContent"))
                            font.bold: true
                            color: Theme.onSurface
                        }
                        Flickable {
                            anchors.top: contentTitle.bottom
                            anchors.topMargin: 6
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: 8
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.leftMargin: 12
                            anchors.rightMargin: 12
                            clip: true
                            contentHeight: contentColumn.height
                            ScrollBar.vertical: CommonScrollBar { policy: ScrollBar.AlwaysOn }
                            Column {
                                id: contentColumn
                                width: parent.width - 8
                                spacing: 4
                                Repeater {
                                    model: modelData.features !== undefined ? modelData.features : []
                                    Row {
                                        width: contentColumn.width
                                        spacing: 8
                                        IconImage {
                                            width: 18; height: 18
                                            source: modelData.error ? "qrc:/lunvo/icons/kit_close.svg" : "qrc:/lunvo/icons/kit_check_circle.svg"
                                            color: modelData.error ? Theme.error : Theme.primary
                                        }
                                        Label {
                                            width: parent.width - 26
                                            text: modelData.text
                                            wrapMode: Text.Wrap
                                            lineHeight: 1.3
                                            font.pixelSize: view.wide ? 14 : 13
                                            color: Theme.onSurface
                                        }
                                    }
                                }
                                // Content that is not a feature list is the service's HTML; its links are not followed.
                                Text {
                                    width: contentColumn.width
                                    visible: modelData.html !== undefined
                                    textFormat: Text.RichText
                                    wrapMode: Text.Wrap
                                    lineHeight: 1.4
                                    font.pixelSize: view.wide ? 14 : 13
                                    color: Theme.onSurfaceVariant
                                    linkColor: Theme.primary
                                    text: modelData.html !== undefined
                                        ? "<style>p{margin-bottom:8px} ul{margin-left:8px;margin-top:4px;margin-bottom:4px} li{margin-bottom:4px} strong{color:" + Theme.primary + "}</style>" + modelData.html
                                        : ""
                                }
                            }
                        }
                    }

                    Button {
                        id: buy
                        objectName: "buyPlan"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.margins: 12
                        height: 40
                        enabled: !modelData.opening
                        Material.background: modelData.colour
                        Material.foreground: "white"
                        font.bold: true
                        text: modelData.opening ? "…" : (Tr.revision, Tr.text("buy"))
                        onClicked: plans.open(modelData.id)
                    }
                }
            }
        }
    }
}
