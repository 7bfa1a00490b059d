import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The live chat with the service's support staff, through the hosted chat the remote
// configuration names. The page's permission requests are refused unless the user allows
// each in the dialog that names it and the page's host.
Page {
    id: page
    property string route: "/customer_service"
    property var argument
    readonly property var chatPage: chat.page
    objectName: "page:" + route
    padding: 0
    background: Rectangle { color: Theme.surface }

    SupportChat { id: chat }

    Connections {
        target: chat.permissions
        function onAskRequested(permission, host) {
            permissionDialog.text = host + " " + (Tr.revision, Tr.text("chatPermissionAsks")) + " " + permission
            permissionDialog.open()
        }
        function onAnswered(origin, feature, granted) { chatWidget.grant(origin, feature, granted) }
    }

    PageFrame {
        anchors.fill: parent
        title: (Tr.revision, Tr.text("onlineCustomerService"))
        canGoBack: true
        onBackRequested: App.back()

        Column {
            visible: page.chatPage && page.chatPage.errorText !== ""
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 16
            Label {
                objectName: "chatPageError"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.chatPage ? page.chatPage.errorText : ""
                color: Theme.error
            }
            Button {
                anchors.horizontalCenter: parent.horizontalCenter
                text: (Tr.revision, Tr.text("retry"))
                onClicked: page.chatPage.initChat()
            }
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: page.chatPage && page.chatPage.errorText === "" && !page.chatPage.session
            running: visible
        }
        ChatWidget {
            id: chatWidget
            anchors.fill: parent
            visible: session !== null
            session: page.chatPage && page.chatPage.errorText === "" && page.chatPage.session ? page.chatPage.session : null
            hostPage: chat.hostPage
            requestPermission: function (origin, feature, kind) { chat.requestPermission(origin, feature, kind) }
        }
    }

    ConfirmDialog {
        id: permissionDialog
        objectName: "chatPermissionDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        title: (Tr.revision, Tr.text("chatPermissionTitle"))
        confirmText: (Tr.revision, Tr.text("allow"))
        cancelText: (Tr.revision, Tr.text("deny"))
        // Closed any other way than Allow: denied.
        onDone: (answer) => { if (answer === true) chat.permissions.allow(); else chat.permissions.deny() }
    }
}
