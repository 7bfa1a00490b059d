// Short transient messages in the lower left corner, above the page. The list, its times and
// whether it shows come from the `Messages` model; colours from `Theme`. Put it over the page,
// filling it.
import QtQuick
import QtQuick.Controls.Material.impl

Item {
    id: root

    // Half the width plus 16, moved right by the navigation rail or up by the bottom bar.
    Item {
        id: overlay
        visible: Messages.visible
        width: root.width / 2 + 16
        height: root.height
        x: Messages.offsetX
        y: -Messages.offsetY

        Column {
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 16
            width: parent.width - 8
            spacing: 12

            Repeater {
                model: Messages

                delegate: Item {
                    id: item
                    required property string text
                    required property bool leaving

                    // 0 outside, 1 in place; runs forward on arrival and backwards when leaving.
                    property real progress: 0
                    readonly property real slide: 1 - (1 - progress) * (1 - progress)
                    readonly property real fade: Math.min(progress / 0.2, 1) * Math.min(progress / 0.2, 1)

                    width: parent.width
                    height: card.height

                    NumberAnimation {
                        id: enter
                        target: item
                        property: "progress"
                        from: 0
                        to: 1
                        duration: Messages.animationDuration
                    }
                    Component.onCompleted: enter.start()
                    NumberAnimation {
                        id: exit
                        target: item
                        property: "progress"
                        to: 0
                        duration: Messages.animationDuration
                    }
                    onLeavingChanged: if (leaving) { enter.stop(); exit.start() }

                    Rectangle {
                        id: card
                        x: -(1 - item.slide) * item.width
                        opacity: item.fade
                        width: Math.min(label.implicitWidth + 32, item.width)
                        height: label.height + 32
                        radius: 8
                        color: Theme.surfaceContainer
                        // The shadow needs a GPU scene graph; the software one draws the card flat.
                        layer.enabled: item.progress > 0 && GraphicsInfo.api !== GraphicsInfo.Software
                        layer.effect: ElevationEffect {
                            elevation: Math.round(12 * item.progress)
                        }

                        Text {
                            id: label
                            x: 16
                            y: 16
                            width: item.width - 32
                            text: item.text
                            color: Theme.onSurfaceVariant
                            font.pixelSize: 14
                            wrapMode: Text.Wrap
                            maximumLineCount: 5
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }
}
