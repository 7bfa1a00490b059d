import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
import "account"

// The password reset page: a code mailed to the address, then the address, the code and the
// new password go back to the service; success returns to the sign-in page.
Page {
    id: page
    property string route: "/reset_password"
    property var argument
    objectName: "page:" + route
    padding: 0
    background: Backdrop {}

    ResetPasswordScreen {
        id: vm
        onPopRequested: App.back()
        onNoticeRequested: function (t) { Messages.show(t) }
    }

    ToolButton {
        objectName: "backButton"
        x: 4
        y: 4
        icon.source: "qrc:/lunvo/icons/kit_back.svg"
        icon.color: "white"
        onClicked: vm.navigateToLogin()
    }

    Flickable {
        anchors.fill: parent
        anchors.topMargin: 48
        contentHeight: Math.max(height, content.height + 48)
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: content
            width: parent.width
            y: Math.max(16, (parent.height - height) / 2)
            spacing: 12
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: (Tr.revision, Tr.text("retrievePassword"))
                font.pixelSize: 28
                font.weight: Font.Bold
                color: "white"
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 32, implicitWidth)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: (Tr.revision, Tr.text("resetPasswordDesc"))
                color: "white"
            }
            Pane {
                objectName: "resetCard"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(page.width * 0.9, 400)
                padding: 20
                background: Rectangle { color: Theme.surface; radius: 16 }
                Column {
                    width: parent.width
                    spacing: 12
                    ErrorBanner { text: vm.banner }
                    AccountField {
                        width: parent.width
                        label: (Tr.revision, Tr.text("email"))
                        hint: (Tr.revision, Tr.text("pleaseInputEmail"))
                        iconName: "info_outline"
                        error: vm.emailError
                        input.objectName: "emailField"
                        input.inputMethodHints: Qt.ImhEmailCharactersOnly
                        input.onTextEdited: vm.email = input.text
                    }
                    AccountField {
                        width: parent.width
                        label: (Tr.revision, Tr.text("emailVerificationCode"))
                        hint: (Tr.revision, Tr.text("emailVerificationCode"))
                        iconName: "pages_verified"
                        error: vm.codeError
                        input.objectName: "codeField"
                        input.onTextEdited: vm.emailCode = input.text
                        trailingWidth: 110
                        trailing: CodeButton {
                            anchors.fill: parent
                            countingDown: vm.countingDown
                            busy: vm.busy
                            text: vm.sendText
                            onClicked: vm.sendEmailVerificationCode()
                        }
                    }
                    AccountField {
                        width: parent.width
                        label: (Tr.revision, Tr.text("newPassword"))
                        hint: (Tr.revision, Tr.text("newPassword"))
                        iconName: "lock"
                        password: true
                        error: vm.passwordError
                        input.objectName: "passwordField"
                        input.onTextEdited: vm.password = input.text
                        onAccepted: vm.submit()
                    }
                    PrimaryButton {
                        objectName: "resetButton"
                        label: (Tr.revision, Tr.text("resetPassword"))
                        busy: vm.busy
                        onClicked: vm.submit()
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        Label { anchors.verticalCenter: parent.verticalCenter; text: (Tr.revision, Tr.text("rememberPassword")) }
                        Button { flat: true; text: (Tr.revision, Tr.text("backToLogin")); onClicked: vm.navigateToLogin() }
                    }
                }
            }
        }
    }
}
