import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Lunvo

// The service's banners, 184 px high: one at a time, moving on every 5 seconds (paused while
// pressed), wrapping round in both directions, with a dot per banner. A tap opens the
// banner's link once the user confirmed its host. Without banners it takes no space.
Item {
    id: carousel
    required property var screen
    readonly property var banners: screen.banners
    property int currentIndex: 0
    objectName: "carouselBanner"
    visible: banners.length > 0
    implicitHeight: visible ? 186 : 0

    // The fit of each image, by address, once its size is known.
    property var fits: ({})
    function fitFor(image) { return fits[image] !== undefined ? fits[image] : "cover" }
    function fillMode(fit) {
        return fit === "contain" ? Image.PreserveAspectFit
             : fit === "fitWidth" ? Image.PreserveAspectFit
             : fit === "fitHeight" ? Image.PreserveAspectFit
             : Image.PreserveAspectCrop
    }

    Rectangle {
        objectName: "carouselCard"
        width: parent.width
        height: 184
        radius: 12
        color: Theme.surfaceContainerHighest
        clip: true

        PathView {
            id: slider
            objectName: "carouselSlider"
            anchors.fill: parent
            model: carousel.banners
            preferredHighlightBegin: 0.5
            preferredHighlightEnd: 0.5
            highlightRangeMode: PathView.StrictlyEnforceRange
            highlightMoveDuration: 1000
            snapMode: PathView.SnapOneItem
            interactive: carousel.banners.length > 1
            currentIndex: carousel.currentIndex
            onCurrentIndexChanged: carousel.currentIndex = currentIndex
            // Every banner one width apart, the current one in the middle: the path wraps round.
            readonly property real span: slider.width * Math.max(1, carousel.banners.length)
            path: Path {
                startX: slider.width / 2 - slider.span / 2
                startY: slider.height / 2
                PathLine { x: slider.width / 2 + slider.span / 2; y: slider.height / 2 }
            }
            delegate: Item {
                id: slot
                required property var modelData
                required property int index
                objectName: "banner:" + index
                width: slider.width
                height: slider.height
                Image {
                    id: picture
                    anchors.fill: parent
                    source: slot.modelData.image
                    asynchronous: true
                    cache: true
                    fillMode: carousel.fillMode(carousel.fitFor(slot.modelData.image))
                    onStatusChanged: {
                        if (status === Image.Ready && carousel.fits[slot.modelData.image] === undefined) {
                            var f = carousel.fits
                            f[slot.modelData.image] = carousel.screen.bannerFit(sourceSize.width, sourceSize.height, slider.width, slider.height)
                            carousel.fits = f
                        }
                    }
                }
                Rectangle {
                    anchors.fill: parent
                    visible: picture.status !== Image.Ready
                    color: picture.status === Image.Error ? Theme.surfaceVariant : Theme.surface
                    BusyIndicator {
                        anchors.centerIn: parent
                        visible: picture.status === Image.Loading || picture.status === Image.Null
                        running: visible
                        width: 24; height: 24
                        padding: 0
                    }
                    IconImage {
                        objectName: "bannerError"
                        anchors.centerIn: parent
                        visible: picture.status === Image.Error
                        width: 32; height: 32
                        sourceSize: Qt.size(32, 32)
                        source: "qrc:/lunvo/icons/kit_error.svg"
                        color: Theme.error
                    }
                }
                TapHandler { onTapped: carousel.screen.openBanner(slot.modelData.link) }
            }
        }

        Timer {
            interval: 5000
            repeat: true
            running: carousel.visible && carousel.banners.length > 1 && !slider.moving && !slider.dragging
            onTriggered: slider.incrementCurrentIndex()
        }

        Rectangle {
            objectName: "carouselDots"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 8
            visible: carousel.banners.length > 0
            width: dots.implicitWidth + 12
            height: 14
            radius: 7
            color: Kit.alpha(Theme.surface, 0.5)
            Row {
                id: dots
                anchors.centerIn: parent
                spacing: 2
                Repeater {
                    model: carousel.banners.length
                    Rectangle {
                        required property int index
                        width: 8; height: 8; radius: 4
                        color: index === carousel.currentIndex ? Theme.primary : Kit.alpha(Theme.onSurface, 0.3)
                    }
                }
            }
        }
    }
}
