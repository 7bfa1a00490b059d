import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts
import Lunvo

// The user's support tickets: each card opens its conversation; an open ticket can be
// closed here, and the add button creates a new one.
Page {
    id: page
    property string route: "/tickets"
    property var argument
    readonly property var model: tickets.model
    objectName: "page:" + route
    padding: 0
    background: Rectangle { color: Theme.surface }

    SupportTickets { id: tickets }

    Connections {
        target: page.model
        function onNotice(text, tone) { Messages.show(text) }
    }
    // Back from a ticket: the list reads again.
    StackView.onActivated: if (page.model && page.opened) { page.opened = false; page.model.reload() }
    property bool opened: false

    function toneColor(tone) {
        return tone === "error" ? Theme.error : tone === "secondary" ? Theme.secondary : Theme.primary
    }

    PageFrame {
        anchors.fill: parent
        title: (Tr.revision, Tr.text("myTickets"))
        canGoBack: true
        onBackRequested: App.back()
        actions: [
            Item {
                width: 48
                height: 48
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 28; height: 28
                    visible: page.model && page.model.creating
                    running: visible
                }
                ToolButton {
                    objectName: "createTicket"
                    anchors.fill: parent
                    visible: !page.model || !page.model.creating
                    icon.source: "qrc:/lunvo/icons/kit_add.svg"
                    ToolTip.visible: hovered
                    ToolTip.text: (Tr.revision, Tr.text("createTicket"))
                    onClicked: if (page.model && page.model.beginCreate()) createDialog.show()
                }
            }
        ]

        BusyIndicator { anchors.centerIn: parent; visible: !page.model || page.model.loading; running: visible }
        Column {
            visible: page.model && !page.model.loading && page.model.errorText !== ""
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            Label {
                objectName: "ticketsError"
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
        Label {
            visible: page.model && !page.model.loading && page.model.errorText === "" && page.model.tickets.length === 0
            anchors.centerIn: parent
            text: (Tr.revision, Tr.text("noTicket"))
            color: Theme.onSurfaceVariant
        }

        ListView {
            id: list
            visible: page.model && !page.model.loading && page.model.errorText === "" && page.model.tickets.length > 0
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
            clip: true
            model: visible ? page.model.tickets : []
            ScrollBar.vertical: CommonScrollBar {}
            onDragEnded: if (atYBeginning && verticalOvershoot < -60) page.model.reload()

            delegate: Rectangle {
                objectName: "ticketCard"
                width: list.width
                height: card.height
                radius: 12
                color: Theme.surface
                border.color: Kit.alpha(Theme.onSurface, 0.15)
                clip: true
                TapHandler {
                    onTapped: {
                        page.opened = true
                        App.navigate("/ticket_detail", modelData.id)
                    }
                }
                Column {
                    id: card
                    width: parent.width
                    Rectangle {
                        width: parent.width
                        height: 40
                        // Opaque, so that the square filler under the rounded top shows no seam.
                        color: Qt.tint(Theme.surface, Kit.alpha(page.toneColor(modelData.tone), 0.15))
                        radius: 12
                        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 12; color: parent.color }
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            spacing: 8
                            IconImage {
                                width: 18; height: 18
                                source: "qrc:/lunvo/icons/kit_info_outline.svg"
                                color: page.toneColor(modelData.tone)
                            }
                            Label { text: modelData.levelLine; color: page.toneColor(modelData.tone); font.bold: true }
                            Item { Layout.fillWidth: true }
                            Label { text: modelData.created; color: Theme.onSurfaceVariant; font.pixelSize: 12 }
                        }
                    }
                    Item { width: 1; height: 12 }
                    RowLayout {
                        x: 16
                        width: parent.width - 32
                        spacing: 8
                        Label {
                            Layout.fillWidth: true
                            text: modelData.subject
                            font.bold: true
                            font.pixelSize: 16
                            elide: Text.ElideRight
                            color: Theme.onSurface
                        }
                        Rectangle {
                            visible: !modelData.open
                            implicitWidth: statusRow.implicitWidth + 16
                            implicitHeight: 26
                            radius: 13
                            color: Theme.surfaceContainerHigh
                            Row {
                                id: statusRow
                                anchors.centerIn: parent
                                spacing: 4
                                IconImage { width: 14; height: 14; anchors.verticalCenter: parent.verticalCenter; source: "qrc:/lunvo/icons/kit_check.svg"; color: Theme.onSurfaceVariant }
                                Label { text: modelData.statusText; font.pixelSize: 12; color: Theme.onSurfaceVariant }
                            }
                        }
                        BusyIndicator {
                            visible: modelData.open && page.model.closing
                            running: visible
                            implicitWidth: 28; implicitHeight: 28
                        }
                        Button {
                            objectName: "closeTicket"
                            visible: modelData.open && !page.model.closing
                            flat: true
                            icon.source: "qrc:/lunvo/icons/kit_check_circle.svg"
                            text: (Tr.revision, Tr.text("closeTicket"))
                            onClicked: if (page.model.beginClose()) { closeConfirm.ticketId = modelData.id; closeConfirm.open() }
                        }
                    }
                    Label {
                        x: 16
                        width: parent.width - 32
                        visible: modelData.lastMessage !== ""
                        text: modelData.lastMessage
                        maximumLineCount: 2
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        color: Theme.onSurfaceVariant
                    }
                    Item { width: 1; height: 12 }
                }
            }
        }
    }

    ConfirmDialog {
        id: closeConfirm
        objectName: "closeTicketConfirm"
        property var ticketId: 0
        parent: Overlay.overlay
        anchors.centerIn: parent
        title: (Tr.revision, Tr.text("closeTicket"))
        text: (Tr.revision, Tr.text("confirmCloseTicket"))
        onDone: (answer) => { if (answer === true) page.model.close(ticketId) }
    }

    KitDialog {
        id: createDialog
        objectName: "createTicketDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(page.width - 48, 400)
        title: (Tr.revision, Tr.text("createTicket"))
        property string subjectError: ""
        property string contentError: ""
        function show() {
            subject.text = ""; content.text = ""; level.currentIndex = 0
            subjectError = ""; contentError = ""
            open()
        }
        contentItem: Column {
            spacing: 8
            TextField {
                id: subject
                objectName: "ticketSubject"
                width: parent.width
                placeholderText: (Tr.revision, Tr.text("ticketTitle"))
            }
            Label { visible: createDialog.subjectError !== ""; text: createDialog.subjectError; color: Theme.error; font.pixelSize: 12 }
            Label { text: (Tr.revision, Tr.text("priority")); color: Theme.onSurfaceVariant; font.pixelSize: 12 }
            ComboBox {
                id: level
                width: parent.width
                model: [(Tr.revision, Tr.text("low")), (Tr.revision, Tr.text("medium")), (Tr.revision, Tr.text("high"))]
            }
            ScrollView {
                width: parent.width
                height: 96
                TextArea {
                    id: content
                    objectName: "ticketContent"
                    wrapMode: TextEdit.Wrap
                    placeholderText: (Tr.revision, Tr.text("ticketContent"))
                }
            }
            Label { visible: createDialog.contentError !== ""; text: createDialog.contentError; color: Theme.error; font.pixelSize: 12 }
        }
        footer: Row {
            layoutDirection: Qt.RightToLeft
            padding: 12
            spacing: 4
            Button {
                objectName: "createTicketConfirm"
                flat: true
                text: (Tr.revision, Tr.text("create"))
                onClicked: {
                    createDialog.subjectError = tickets.titleError(subject.text)
                    createDialog.contentError = tickets.contentError(content.text)
                    if (createDialog.subjectError === "" && createDialog.contentError === "") {
                        createDialog.close()
                        page.model.create(subject.text, Math.max(0, level.currentIndex), content.text)
                    }
                }
            }
            Button { flat: true; text: (Tr.revision, Tr.text("cancel")); onClicked: createDialog.close() }
        }
    }
}
