import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import Lunvo

// One service notice: its title over its content (HTML, or Markdown), scrolling, with a
// round close button floating at the bottom right. A tap outside closes it too. Links open
// only after the user confirmed their host.
Dialog {
    id: dialog
    required property var screen
    property string noticeTitle: ""
    property string content: ""
    objectName: "noticeDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 0
    topPadding: 0
    bottomPadding: 0
    topInset: 0
    width: Math.min(parent ? parent.width * 0.8 : 400, 800)
    height: Math.min(parent ? parent.height * 0.8 : 600, implicitHeight)
    Material.elevation: 4
    background: Rectangle { color: Theme.surfaceContainerHigh; radius: 12 }
    header: null
    footer: null

    contentItem: Item {
        implicitHeight: titleLabel.implicitHeight + 32 + 1 + body.implicitHeight + 16 + 60
        Label {
            id: titleLabel
            objectName: "noticeTitle"
            x: 24
            y: 20
            width: parent.width - 48
            text: dialog.noticeTitle !== "" ? dialog.noticeTitle : (Tr.revision, Tr.text("noticeCenter"))
            font.pixelSize: 22
            font.weight: Font.Bold
            wrapMode: Text.Wrap
            color: Theme.onSurface
        }
        Rectangle {
            id: divider
            anchors.top: titleLabel.bottom
            anchors.topMargin: 12
            width: parent.width
            height: 1
            color: Theme.outlineVariant
        }
        Flickable {
            id: scroller
            objectName: "noticeScroller"
            anchors.top: divider.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            contentHeight: body.implicitHeight + 16 + 60
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            Text {
                id: body
                objectName: "noticeContent"
                x: 24
                y: 16
                width: scroller.width - 48
                textFormat: Text.RichText
                wrapMode: Text.Wrap
                color: Theme.onSurface
                font.pixelSize: 14
                linkColor: Theme.primary
                text: dialog.screen.noticeHtml(dialog.content, Theme.primary, Theme.onSurface)
                onLinkActivated: function (link) { dialog.screen.openNoticeLink(link) }
                HoverHandler { cursorShape: body.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor }
            }
        }
        RoundButton {
            objectName: "noticeClose"
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 16
            width: 40; height: 40
            padding: 0
            Material.background: Theme.primaryContainer
            icon.source: "qrc:/lunvo/icons/kit_close.svg"
            icon.width: 20
            icon.height: 20
            icon.color: Theme.onPrimaryContainer
            onClicked: dialog.close()
        }
    }
}
