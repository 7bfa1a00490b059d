import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lunvo

// One ticket (its id is the page's argument): the subject, status and priority, the
// conversation, and, while the ticket is open, the reply bar.
Page {
    id: page
    property string route: "/ticket_detail"
    property var argument
    readonly property var model: detail.model
    objectName: "page:" + route
    padding: 0
    background: Rectangle { color: Theme.surface }

    SupportTicketDetail {
        id: detail
        ticketId: page.argument !== undefined && page.argument !== null ? Number(page.argument) : 0
    }

    Connections {
        target: page.model
        function onNotice(text, tone) { Messages.show(text) }
        function onReplySent() { reply.text = "" }
        function onCloseRequested() { App.back() }
    }

    function toneColor(tone, fallback) {
        return tone === "error" ? Theme.errorContainer : tone === "secondary" ? Theme.secondaryContainer : fallback
    }

    PageFrame {
        anchors.fill: parent
        title: (Tr.revision, Tr.text("ticketDetail"))
        canGoBack: true
        onBackRequested: App.back()
        actions: [
            ToolButton {
                objectName: "closeTicket"
                visible: page.model && page.model.loaded && page.model.open
                icon.source: "qrc:/lunvo/icons/kit_check_circle.svg"
                ToolTip.visible: hovered
                ToolTip.text: (Tr.revision, Tr.text("closeTicket"))
                onClicked: page.model.closeTicket()
            },
            ToolButton {
                objectName: "refreshTicket"
                icon.source: "qrc:/lunvo/icons/kit_reset.svg"
                ToolTip.visible: hovered
                ToolTip.text: (Tr.revision, Tr.text("refresh"))
                onClicked: if (page.model) page.model.reload()
            }
        ]

        BusyIndicator { anchors.centerIn: parent; visible: !page.model || page.model.loading; running: visible }
        Column {
            visible: page.model && !page.model.loading && page.model.errorText !== ""
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            Label {
                objectName: "ticketError"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.model ? page.model.errorText : ""
                color: Theme.error
            }
            Button {
                anchors.horizontalCenter: parent.horizontalCenter
                icon.source: "qrc:/lunvo/icons/kit_reset.svg"
                text: (Tr.revision, Tr.text("retry"))
                onClicked: page.model.reload()
            }
        }

        ColumnLayout {
            visible: page.model && !page.model.loading && page.model.errorText === "" && page.model.loaded
            anchors.fill: parent
            spacing: 0

            ListView {
                id: list
                objectName: "ticketMessages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.margins: 16
                spacing: 10
                clip: true
                model: page.model && page.model.loaded ? page.model.messages : []
                ScrollBar.vertical: CommonScrollBar {}
                onDragEnded: if (atYBeginning && verticalOvershoot < -60) page.model.reload()
                readonly property var ticket: page.model ? page.model.ticket : ({})

                header: Column {
                    width: list.width
                    spacing: 10
                    bottomPadding: 10
                    Rectangle {
                        width: parent.width
                        height: head.height + 32
                        radius: 12
                        color: Theme.surfaceContainerLow
                        Column {
                            id: head
                            x: 16; y: 16
                            width: parent.width - 32
                            spacing: 10
                            RowLayout {
                                width: parent.width
                                Label {
                                    Layout.fillWidth: true
                                    text: list.ticket.subject || ""
                                    font.pixelSize: 20
                                    font.bold: true
                                    wrapMode: Text.Wrap
                                    color: Theme.onSurface
                                }
                                Rectangle {
                                    implicitWidth: statusText.implicitWidth + 20
                                    implicitHeight: 28
                                    radius: 14
                                    color: page.model && page.model.open ? Theme.primaryContainer : Theme.surfaceContainerHigh
                                    Label {
                                        id: statusText
                                        anchors.centerIn: parent
                                        text: list.ticket.statusText || ""
                                        color: page.model && page.model.open ? Theme.onPrimaryContainer : Theme.onSurfaceVariant
                                    }
                                }
                            }
                            RowLayout {
                                width: parent.width
                                Rectangle {
                                    implicitWidth: levelText.implicitWidth + 20
                                    implicitHeight: 28
                                    radius: 14
                                    color: page.toneColor(list.ticket.tone, Theme.surfaceContainerHigh)
                                    Label { id: levelText; anchors.centerIn: parent; text: list.ticket.levelLine || ""; color: Theme.onSurface }
                                }
                                Item { Layout.fillWidth: true }
                                Label { text: list.ticket.created || ""; color: Theme.onSurfaceVariant; font.pixelSize: 12 }
                            }
                        }
                    }
                    Label {
                        visible: list.count === 0
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        topPadding: 24
                        text: (Tr.revision, Tr.text("noTicket"))
                        color: Theme.onSurfaceVariant
                    }
                }

                delegate: Item {
                    objectName: "ticketMessage"
                    width: list.width
                    height: bubble.height
                    Rectangle {
                        id: bubble
                        width: Math.min(list.width * 0.8, Math.max(msgText.implicitWidth, msgTime.implicitWidth) + 28)
                        height: bubbleColumn.height + 20
                        anchors.right: modelData.mine ? parent.right : undefined
                        anchors.left: modelData.mine ? undefined : parent.left
                        radius: 12
                        color: modelData.mine ? Theme.primaryContainer : Theme.surfaceVariant
                        Column {
                            id: bubbleColumn
                            x: 14; y: 10
                            width: parent.width - 28
                            spacing: 4
                            Label {
                                id: msgText
                                width: parent.width
                                text: modelData.text
                                wrapMode: Text.Wrap
                                color: modelData.mine ? Theme.onPrimaryContainer : Theme.onSurface
                            }
                            Label { id: msgTime; text: modelData.time; font.pixelSize: 11; color: Theme.onSurfaceVariant }
                        }
                    }
                }
            }

            // The reply bar, only while the ticket is open.
            Rectangle {
                objectName: "replyBar"
                visible: page.model && page.model.open
                Layout.fillWidth: true
                Layout.preferredHeight: visible ? replyRow.implicitHeight + 24 : 0
                color: Theme.surfaceContainerLow
                RowLayout {
                    id: replyRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8
                    ScrollView {
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(Math.max(reply.implicitHeight, 40), 140)
                        TextArea {
                            id: reply
                            objectName: "replyInput"
                            wrapMode: TextEdit.Wrap
                            placeholderText: (Tr.revision, Tr.text("inputReplyContent"))
                            Keys.onReturnPressed: (event) => {
                                if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                                page.model.reply(reply.text)
                            }
                        }
                    }
                    Button {
                        objectName: "sendReply"
                        highlighted: true
                        Material.background: Theme.primary
                        Material.foreground: Theme.onPrimary
                        enabled: page.model && !page.model.sending
                        text: page.model && page.model.sending ? "…" : (Tr.revision, Tr.text("send"))
                        onClicked: page.model.reply(reply.text)
                    }
                }
            }
        }
    }
}
