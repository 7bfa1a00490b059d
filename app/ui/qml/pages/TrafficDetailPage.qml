import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The account's traffic records with their statistics; read-only.
Page {
    id: page
    property string route: "/traffic_detail"
    property var argument
    objectName: "page:" + route
    padding: 0
    background: Rectangle { color: Theme.surface }

    TrafficDetailScreen { id: vm }
    Component.onCompleted: vm.fetchTrafficLogs()

    PageFrame {
        anchors.fill: parent
        title: (Tr.revision, Tr.text("trafficDetail"))
        canGoBack: true
        onBackRequested: App.back()

        BusyIndicator { anchors.centerIn: parent; visible: vm.loading; running: visible }

        Column {
            visible: !vm.loading && vm.failed
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            Label {
                objectName: "trafficError"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: vm.errorText
                color: Theme.error
            }
            Button {
                anchors.horizontalCenter: parent.horizontalCenter
                highlighted: true
                text: "\u21BB " + (Tr.revision, Tr.text("retry"))
                onClicked: vm.fetchTrafficLogs()
            }
        }

        ListView {
            id: list
            objectName: "trafficList"
            visible: !vm.loading && !vm.failed
            anchors.fill: parent
            anchors.margins: 12
            clip: true
            spacing: 8
            model: vm.rows
            ScrollBar.vertical: ScrollBar {}
            // Pulling the list down past its top fetches again.
            onDragEnded: if (contentY < -60) vm.fetchTrafficLogs()
            header: Column {
                width: list.width
                spacing: 8
                bottomPadding: 8
                Rectangle {
                    width: parent.width
                    height: tip.implicitHeight + 24
                    radius: 12
                    color: Theme.primaryContainer
                    Row {
                        x: 12; y: 12
                        width: parent.width - 24
                        spacing: 8
                        Image { width: 20; height: 20; sourceSize: Qt.size(20, 20); source: "qrc:/lunvo/icons/kit_info_outline.svg" }
                        Label {
                            id: tip
                            width: parent.width - 28
                            wrapMode: Text.Wrap
                            text: (Tr.revision, Tr.text("trafficDetailTip"))
                            color: Theme.onPrimaryContainer
                        }
                    }
                }
                Rectangle {
                    width: parent.width
                    height: stats.implicitHeight + 24
                    radius: 12
                    color: Theme.secondaryContainer
                    Column {
                        id: stats
                        x: 12; y: 12
                        width: parent.width - 24
                        spacing: 12
                        Label {
                            objectName: "statisticsHeading"
                            width: parent.width
                            elide: Text.ElideRight
                            text: (Tr.revision, vm.heading)
                            font.weight: Font.Bold
                            color: Theme.onSecondaryContainer
                        }
                        Row {
                            width: parent.width
                            Repeater {
                                model: [
                                    { k: "totalUpload", v: vm.totalUpload, c: "#2e7d32", i: "\u2191" },
                                    { k: "totalDownload", v: vm.totalDownload, c: "#1565c0", i: "\u2193" },
                                    { k: "actualUsage", v: vm.totalUsage, c: "#6a1b9a", i: "\u25CE" }
                                ]
                                Column {
                                    width: parent.width / 3
                                    spacing: 2
                                    Label { anchors.horizontalCenter: parent.horizontalCenter; text: modelData.i; font.pixelSize: 24; color: modelData.c }
                                    Label { width: parent.width; horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight; text: (Tr.revision, Tr.text(modelData.k)); font.pixelSize: 12; color: "grey" }
                                    Label { width: parent.width; horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight; text: modelData.v; font.weight: Font.Bold; color: modelData.c }
                                }
                            }
                        }
                    }
                }
                Label {
                    visible: list.count === 0
                    width: parent.width
                    topPadding: 48
                    horizontalAlignment: Text.AlignHCenter
                    text: (Tr.revision, Tr.text("noTrafficRecord"))
                    color: Theme.onSurfaceVariant
                }
            }
            delegate: Rectangle {
                width: list.width
                height: cardColumn.implicitHeight + 24
                radius: 12
                color: Theme.surfaceContainerLow
                border.color: Theme.surfaceVariant
                Column {
                    id: cardColumn
                    x: 12; y: 12
                    width: parent.width - 24
                    spacing: 8
                    Item {
                        width: parent.width
                        height: Math.max(timeLabel.implicitHeight, chip.height)
                        Label { id: timeLabel; anchors.verticalCenter: parent.verticalCenter; text: modelData.time; font.weight: Font.Medium }
                        Rectangle {
                            id: chip
                            anchors.right: parent.right
                            width: chipLabel.implicitWidth + 16
                            height: chipLabel.implicitHeight + 6
                            radius: height / 2
                            color: Theme.secondaryContainer
                            Label { id: chipLabel; anchors.centerIn: parent; text: modelData.rate; font.pixelSize: 11; color: Theme.onSecondaryContainer }
                        }
                    }
                    Row {
                        width: parent.width
                        Repeater {
                            model: [
                                { k: "upload", v: modelData.upload, c: Theme.primary },
                                { k: "download", v: modelData.download, c: Theme.secondary },
                                { k: "total", v: modelData.total, c: Theme.tertiary }
                            ]
                            Column {
                                width: parent.width / 3
                                Label { width: parent.width; elide: Text.ElideRight; text: (Tr.revision, Tr.text(modelData.k)); font.pixelSize: 11; color: Theme.onSurfaceVariant }
                                Label { width: parent.width; elide: Text.ElideRight; text: modelData.v; color: modelData.c; font.weight: Font.Medium }
                            }
                        }
                    }
                }
            }
        }
    }
}
