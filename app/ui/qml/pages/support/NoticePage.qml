import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import Lunvo

// The service's notices: a card each, its header toggling the content (HTML or Markdown, as
// rich text). A link in a notice opens in the browser only after the user confirmed its host.
Page {
    id: page
    property string route: ""
    property var argument
    readonly property var model: notices.model
    objectName: "page:notices"
    padding: 0
    background: Rectangle { color: Theme.surface }

    SupportNotices { id: notices }

    // The argument may name notices to show open ("0,1"): they open once the list first loads.
    property bool argumentApplied: false
    function applyArgument() {
        if (argumentApplied || !page.model || page.model.loading || page.model.notices.length === 0) return
        argumentApplied = true
        if (page.argument === undefined || page.argument === null) return
        String(page.argument).split(",").forEach(function (p) {
            var i = parseInt(p)
            if (!isNaN(i)) page.model.toggle(i)
        })
    }

    Connections {
        target: page.model
        function onChanged() { page.applyArgument() }
        function onNotice(text) { Messages.show(text) }
        function onLinkConfirmRequested(url, host) { linkConfirm.url = url; linkConfirm.text = host; linkConfirm.open() }
    }

    PageFrame {
        anchors.fill: parent
        title: (Tr.revision, Tr.text("noticeCenter"))
        canGoBack: true
        onBackRequested: App.back()
        actions: [
            Item {
                width: 48
                height: 48
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 28; height: 28
                    visible: page.model && page.model.refreshing
                    running: visible
                }
                ToolButton {
                    objectName: "refreshNotices"
                    anchors.fill: parent
                    visible: !page.model || !page.model.refreshing
                    icon.source: "qrc:/lunvo/icons/kit_reset.svg"
                    ToolTip.visible: hovered
                    ToolTip.text: (Tr.revision, Tr.text("refresh"))
                    onClicked: page.model.fetch()
                }
            }
        ]

        BusyIndicator { anchors.centerIn: parent; visible: !page.model || page.model.loading; running: visible }
        Column {
            visible: page.model && !page.model.loading && page.model.errorText !== ""
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 12
            IconImage { anchors.horizontalCenter: parent.horizontalCenter; width: 56; height: 56; source: "qrc:/lunvo/icons/kit_error.svg"; color: Theme.error }
            Label { anchors.horizontalCenter: parent.horizontalCenter; text: (Tr.revision, Tr.text("loadingFailed")); color: Theme.onSurface; font.bold: true }
            Label {
                objectName: "noticesError"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.model ? page.model.errorText : ""
                color: Theme.error
            }
            Button { anchors.horizontalCenter: parent.horizontalCenter; text: (Tr.revision, Tr.text("retry")); onClicked: page.model.fetch() }
        }
        Column {
            visible: page.model && !page.model.loading && page.model.errorText === "" && page.model.notices.length === 0
            anchors.centerIn: parent
            spacing: 8
            IconImage { anchors.horizontalCenter: parent.horizontalCenter; width: 56; height: 56; source: "qrc:/lunvo/icons/kit_block.svg"; color: Theme.onSurfaceVariant }
            Label { anchors.horizontalCenter: parent.horizontalCenter; text: (Tr.revision, Tr.text("noNotice")); color: Theme.onSurface; font.bold: true }
            Label { anchors.horizontalCenter: parent.horizontalCenter; text: (Tr.revision, Tr.text("noNoticeDesc")); color: Theme.onSurfaceVariant }
        }

        ListView {
            id: list
            objectName: "noticeList"
            visible: page.model && !page.model.loading && page.model.errorText === "" && page.model.notices.length > 0
            anchors.fill: parent
            readonly property int side: width >= 600 ? 16 : 12
            anchors.leftMargin: side
            anchors.rightMargin: side
            topMargin: 16
            bottomMargin: 16
            spacing: 12
            clip: true
            model: visible ? page.model.notices : []
            ScrollBar.vertical: CommonScrollBar {}

            delegate: Rectangle {
                objectName: "noticeCard"
                width: list.width
                height: cardColumn.height
                radius: 12
                color: Theme.surface
                border.color: Kit.alpha(Theme.onSurface, 0.15)
                clip: true
                Column {
                    id: cardColumn
                    width: parent.width
                    // The picture, or a box with a broken-picture sign when it does not load.
                    Item {
                        visible: modelData.image !== ""
                        width: parent.width
                        height: visible ? 180 : 0
                        Image {
                            id: picture
                            anchors.fill: parent
                            source: modelData.image
                            fillMode: Image.PreserveAspectCrop
                            asynchronous: true
                        }
                        Rectangle {
                            anchors.fill: parent
                            visible: picture.status === Image.Error
                            color: Theme.surfaceVariant
                            IconImage { anchors.centerIn: parent; width: 40; height: 40; source: "qrc:/lunvo/icons/kit_error.svg"; color: Theme.onSurfaceVariant }
                        }
                    }
                    Item {
                        objectName: "noticeHeader"
                        width: parent.width
                        height: header.height + 28
                        TapHandler { onTapped: page.model.toggle(index) }
                        Column {
                            id: header
                            x: 16; y: 14
                            width: parent.width - 32
                            spacing: 8
                            RowLayout {
                                width: parent.width
                                Label {
                                    Layout.fillWidth: true
                                    text: modelData.title
                                    font.bold: true
                                    font.pixelSize: 16
                                    wrapMode: Text.Wrap
                                    color: Theme.primary
                                }
                                IconImage {
                                    width: 24; height: 24
                                    source: modelData.expanded ? "qrc:/lunvo/icons/kit_expand_less.svg" : "qrc:/lunvo/icons/kit_expand_more.svg"
                                    color: Theme.onSurfaceVariant
                                }
                            }
                            Rectangle {
                                visible: modelData.date !== ""
                                width: dateRow.implicitWidth + 16
                                height: visible ? 24 : 0
                                radius: 12
                                color: Theme.surfaceContainerHigh
                                Row {
                                    id: dateRow
                                    anchors.centerIn: parent
                                    spacing: 4
                                    IconImage { anchors.verticalCenter: parent.verticalCenter; width: 14; height: 14; source: "qrc:/lunvo/icons/kit_timer.svg"; color: Theme.onSurfaceVariant }
                                    Label { text: modelData.date; font.pixelSize: 12; color: Theme.onSurfaceVariant }
                                }
                            }
                        }
                    }
                    Text {
                        objectName: modelData.html ? "noticeHtml" : "noticeMarkdown"
                        visible: modelData.expanded
                        x: 16
                        width: parent.width - 32
                        height: visible ? implicitHeight + 16 : 0
                        textFormat: Text.RichText
                        wrapMode: Text.Wrap
                        font.pixelSize: 14
                        color: Theme.onSurface
                        linkColor: Theme.primary
                        text: visible ? notices.richText(modelData.content, modelData.html, Theme.onSurface, Theme.primary) : ""
                        onLinkActivated: (link) => page.model.openLink(link)
                        HoverHandler { cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor }
                    }
                }
            }
        }
    }

    ConfirmDialog {
        id: linkConfirm
        objectName: "noticeLinkConfirm"
        property string url: ""
        parent: Overlay.overlay
        anchors.centerIn: parent
        title: (Tr.revision, Tr.text("tip"))
        onDone: (answer) => { if (answer === true) page.model.openConfirmed(url) }
    }
}
