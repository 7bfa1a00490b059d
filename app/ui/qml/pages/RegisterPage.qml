import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
import "account"

// The registration page: the form follows the service's guest settings (the e-mail code when
// it is required, the accepted mail domains in a drop-down at the e-mail field's end).
Page {
    id: page
    property string route: "/register"
    property var argument
    objectName: "page:" + route
    padding: 0
    background: Backdrop {}

    RegisterScreen {
        id: vm
        onReplaceRequested: function (r) { App.resetRoute(r) }
        onPopRequested: App.back()
        onNoticeRequested: function (t) { Messages.show(t) }
        onOpenUrlRequested: function (u) { if (!Qt.openUrlExternally(u)) vm.openUrlFailed() }
    }
    Component.onCompleted: vm.start()

    Column {
        visible: vm.loading
        anchors.centerIn: parent
        spacing: 16
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible; Material.accent: "white" }
        Label { text: (Tr.revision, Tr.text("loadingConfig")); color: "white" }
    }

    ToolButton {
        objectName: "backButton"
        visible: !vm.loading
        x: 4
        y: 4
        icon.source: "qrc:/lunvo/icons/kit_back.svg"
        icon.color: "white"
        onClicked: vm.navigateToLogin()
    }

    Flickable {
        visible: !vm.loading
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
                text: (Tr.revision, Tr.text("createAccount"))
                font.pixelSize: 28
                font.weight: Font.Bold
                color: "white"
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 32, implicitWidth)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: (Tr.revision, Tr.text("joinUs"))
                color: "white"
            }
            Pane {
                objectName: "registerCard"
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
                        hint: vm.suffixes.length > 0 ? (Tr.revision, Tr.text("emailInput")) : (Tr.revision, Tr.text("pleaseInputFullEmail"))
                        iconName: "info_outline"
                        error: vm.emailError
                        input.objectName: "emailField"
                        input.onTextEdited: vm.email = input.text
                        trailingWidth: vm.suffixes.length > 0 ? 130 : 0
                        trailing: ComboBox {
                            objectName: "suffixBox"
                            visible: vm.suffixes.length > 0
                            anchors.fill: parent
                            model: vm.suffixes
                            displayText: vm.selectedSuffix !== "" ? vm.selectedSuffix : "@" + (Tr.revision, Tr.text("domainInput"))
                            onActivated: function (i) { vm.selectedSuffix = vm.suffixes[i] }
                        }
                    }
                    AccountField {
                        width: parent.width
                        label: (Tr.revision, Tr.text("password"))
                        hint: (Tr.revision, Tr.text("pleaseInputPassword"))
                        iconName: "lock"
                        password: true
                        error: vm.passwordError
                        input.objectName: "passwordField"
                        input.onTextEdited: vm.password = input.text
                    }
                    AccountField {
                        width: parent.width
                        label: (Tr.revision, Tr.text("inviteCodeInput"))
                        hint: (Tr.revision, Tr.text("inviteCodeInputDesc"))
                        iconName: "shopping_cart"
                        input.objectName: "inviteField"
                        input.onTextEdited: vm.inviteCode = input.text
                    }
                    AccountField {
                        visible: vm.codeRequired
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
                    Row {
                        width: parent.width
                        CheckBox {
                            objectName: "termsBox"
                            checked: vm.termsAccepted
                            onToggled: vm.termsAccepted = checked
                        }
                        Label {
                            width: parent.width - x
                            anchors.verticalCenter: parent.verticalCenter
                            wrapMode: Text.Wrap
                            textFormat: Text.StyledText
                            text: "我已阅读并同意<a href=\"tos\">《服务协议》和《隐私政策》</a>"
                            linkColor: Theme.primary
                            onLinkActivated: vm.openTos()
                            MouseArea { anchors.fill: parent; acceptedButtons: Qt.NoButton; cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor }
                        }
                    }
                    PrimaryButton {
                        objectName: "registerButton"
                        label: (Tr.revision, Tr.text("register"))
                        busy: vm.busy
                        onClicked: vm.submit()
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        Label { anchors.verticalCenter: parent.verticalCenter; text: (Tr.revision, Tr.text("alreadyHaveAccount")) }
                        Button { flat: true; text: (Tr.revision, Tr.text("backToLogin")); onClicked: vm.navigateToLogin() }
                    }
                }
            }
        }
    }
}
