import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// The application's version and description over a banner, then three actions: check for
// an update (always reported, also when there is none), and the project and core links.
Item {
    id: view
    property string title: (Tr.revision, Tr.text("about"))
    readonly property alias frame: frame
    readonly property alias about: about

    objectName: "aboutView"
    implicitWidth: 390
    implicitHeight: 804

    AboutInfo {
        id: about
        onChecked: frame.frameState.endTask(true)
    }

    function checkUpdate() {
        if (!view.visible) return
        frame.frameState.beginTask()
        about.checkUpdate()
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: view.title

        Flickable {
            anchors.fill: parent
            contentHeight: column.height
            boundsBehavior: Flickable.DragAndOvershootBounds
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: column
                x: 16
                width: parent.width - 32
                topPadding: 16
                spacing: 16

                Item {
                    id: banner
                    objectName: "aboutBanner"
                    width: parent.width
                    height: 220
                    readonly property color from: Theme.primaryContainer !== "" ? Theme.primaryContainer : Theme.primary
                    Canvas {
                        anchors.fill: parent
                        property color from: banner.from
                        property color to: Theme.primary
                        property color line: Theme.onPrimary
                        onFromChanged: requestPaint()
                        onToChanged: requestPaint()
                        onWidthChanged: requestPaint()
                        onPaint: {
                            var ctx = getContext("2d")
                            ctx.reset()
                            var r = 24
                            ctx.beginPath()
                            ctx.moveTo(r, 0); ctx.lineTo(width - r, 0); ctx.arcTo(width, 0, width, r, r)
                            ctx.lineTo(width, height - r); ctx.arcTo(width, height, width - r, height, r)
                            ctx.lineTo(r, height); ctx.arcTo(0, height, 0, height - r, r)
                            ctx.lineTo(0, r); ctx.arcTo(0, 0, r, 0, r)
                            ctx.closePath()
                            ctx.clip()
                            var g = ctx.createLinearGradient(0, 0, width, height)
                            g.addColorStop(0, from)
                            g.addColorStop(1, to)
                            ctx.fillStyle = g
                            ctx.fillRect(0, 0, width, height)
                            // Two faint circles at opposite corners.
                            ctx.fillStyle = Qt.rgba(line.r, line.g, line.b, 0.08)
                            ctx.beginPath(); ctx.arc(width - 20, 10, 90, 0, 2 * Math.PI); ctx.fill()
                            ctx.beginPath(); ctx.arc(20, height - 10, 70, 0, 2 * Math.PI); ctx.fill()
                            // The grid: 1 px lines every 20 px.
                            ctx.strokeStyle = Qt.rgba(line.r, line.g, line.b, 0.1)
                            ctx.lineWidth = 1
                            ctx.beginPath()
                            for (var y = 0.5; y < height; y += 20) { ctx.moveTo(0, y); ctx.lineTo(width, y) }
                            for (var x = 0.5; x < width; x += 20) { ctx.moveTo(x, 0); ctx.lineTo(x, height) }
                            ctx.stroke()
                        }
                    }
                    Column {
                        anchors.centerIn: parent
                        width: parent.width - 48
                        spacing: 30
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: pill.implicitWidth + 32
                            height: 36
                            radius: 18
                            color: Theme.onPrimary
                            Row {
                                id: pill
                                anchors.centerIn: parent
                                spacing: 6
                                IconImage {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 20
                                    height: 20
                                    sourceSize: Qt.size(20, 20)
                                    color: Theme.primary
                                    source: "qrc:/lunvo/icons/kit_pages_verified.svg"
                                }
                                Label {
                                    objectName: "aboutVersion"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: "v" + about.version
                                    font.pixelSize: 16
                                    font.weight: Font.DemiBold
                                    color: Theme.primary
                                }
                            }
                        }
                        Rectangle {
                            width: parent.width
                            height: descText.implicitHeight + 24
                            radius: 12
                            color: Kit.alpha(Theme.onPrimary, 0.15)
                            Label {
                                id: descText
                                objectName: "aboutDesc"
                                anchors.centerIn: parent
                                width: parent.width - 24
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                text: (Tr.revision, Tr.text("desc"))
                                font.pixelSize: 14
                                color: Theme.onPrimary
                            }
                        }
                    }
                }

                Row {
                    spacing: 8
                    topPadding: 8
                    IconImage {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 22
                        height: 22
                        sourceSize: Qt.size(22, 22)
                        color: Theme.primary
                        source: "qrc:/lunvo/icons/kit_pages_apps.svg"
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: (Tr.revision, Tr.text("more"))
                        font.pixelSize: 18
                        font.weight: Font.Medium
                        color: Theme.onSurface
                    }
                }

                Row {
                    id: cards
                    width: parent.width
                    spacing: 12
                    readonly property real cardWidth: (width - 24) / 3
                    Repeater {
                        model: [
                            { name: "update", icon: "pages_update", color: Theme.primary, key: "checkUpdate" },
                            { name: "project", icon: "pages_code", color: Theme.secondary, key: "project" },
                            { name: "core", icon: "pages_core", color: Theme.tertiary ? Theme.tertiary : Theme.secondary, key: "core" }
                        ]
                        AboutCard {
                            required property var modelData
                            objectName: "card:" + modelData.name
                            width: cards.cardWidth
                            height: cards.cardWidth / 0.85
                            iconName: modelData.icon
                            tint: modelData.color
                            label: (Tr.revision, Tr.text(modelData.key))
                            onClicked: modelData.name === "update" ? view.checkUpdate() : about.openExternalLink()
                        }
                    }
                }

                Item { width: 1; height: 30 }
            }
        }
    }
}
