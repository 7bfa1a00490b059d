import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo
import "account"

// The sign-in page: the wide layout (a brand panel beside the form) above 768 px, the narrow
// one (a card on a gradient) otherwise; the language and theme menus in the top left corner,
// the configuration retry in the top right, the error box with its diagnostic actions.
Page {
    id: page
    property string route: "/"
    property var argument
    readonly property bool wide: width > 768
    objectName: "page:" + route
    padding: 0

    LoginScreen {
        id: vm
        // A route opened on start (--route, a test aid) stays on top of a restored session.
        onReplaceRequested: function (r) {
            if (page.StackView.view && page.StackView.view.screenOpen) return
            if (App.startRoute === "" || page.StackView.index > 0) App.resetRoute(r)
        }
        onPushRequested: function (r) { App.navigate(r) }
        onUpdateFound: function (m) {
            updateDialog.version = (m.tag_name || "新版本") + " (Windows) "
            updateDialog.body = m.body || "有新版本可用"
            updateDialog.url = m.download_url || ""
            updateDialog.open()
        }
    }
    ThemeSettings { id: themeSettings }
    ToolsRows { id: languages }
    DiagnosticActions { id: diagnostics }
    Component.onCompleted: vm.start()

    background: Item {
        // Narrow: a diagonal gradient from the primary colour to the same at 80 %.
        Rectangle {
            anchors.fill: parent
            visible: !page.wide
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: Theme.primary }
                GradientStop { position: 1.0; color: Qt.rgba(Qt.color(Theme.primary).r, Qt.color(Theme.primary).g, Qt.color(Theme.primary).b, 0.8) }
            }
        }
        Rectangle { anchors.fill: parent; visible: page.wide; color: Theme.surface }
    }

    // ---- the form, shared by both layouts ----
    Component {
        id: formComponent
        Column {
            id: form
            property bool wideForm: false
            spacing: 12
            width: parent ? parent.width : 300

            Label {
                text: (Tr.revision, Tr.text("login"))
                font.pixelSize: 30
                font.weight: Font.Bold
                color: Theme.primary
            }
            Label {
                width: parent.width
                text: (Tr.revision, Tr.text("welcomeBackPleaseLoginYourAccount"))
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
            Rectangle {
                objectName: "errorBox"
                visible: vm.errorMessage !== ""
                width: parent.width
                height: visible ? errorColumn.implicitHeight + 24 : 0
                radius: 8
                color: "#ffebee"
                border.color: "#e57373"
                Column {
                    id: errorColumn
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 6
                    Row {
                        width: parent.width
                        spacing: 8
                        Image {
                            width: 20; height: 20
                            sourceSize: Qt.size(20, 20)
                            source: vm.errorIcon === "settings" ? "qrc:/lunvo/icons/kit_pages_settings.svg"
                                  : vm.errorIcon === "cloud_off" ? "qrc:/lunvo/icons/kit_block.svg"
                                  : "qrc:/lunvo/icons/kit_error.svg"
                        }
                        Label {
                            objectName: "errorMessage"
                            width: parent.width - 28
                            text: vm.errorMessage
                            color: "#b71c1c"
                            wrapMode: Text.Wrap
                        }
                    }
                    Flow {
                        width: parent.width
                        spacing: 8
                        Button {
                            flat: true
                            icon.source: "qrc:/lunvo/icons/kit_copy.svg"
                            icon.width: 16; icon.height: 16
                            icon.color: "#b71c1c"
                            text: "复制诊断信息"
                            font.pixelSize: 12
                            Material.foreground: "#b71c1c"
                            onClicked: diagnostics.copySummary()
                        }
                        Button {
                            flat: true
                            icon.source: "qrc:/lunvo/icons/kit_download.svg"
                            icon.width: 16; icon.height: 16
                            icon.color: "#b71c1c"
                            text: "导出日志"
                            font.pixelSize: 12
                            Material.foreground: "#b71c1c"
                            onClicked: diagnostics.exportLogs()
                        }
                    }
                }
            }
            AccountField {
                width: parent.width
                caption: form.wideForm ? (Tr.revision, Tr.text("email")) : ""
                label: form.wideForm ? "" : (Tr.revision, Tr.text("email"))
                hint: (Tr.revision, Tr.text("pleaseInputYourEmail"))
                iconName: "info_outline"
                error: vm.emailError
                locked: vm.isAutoLoggingIn
                text: vm.email
                input.inputMethodHints: Qt.ImhEmailCharactersOnly
                input.objectName: "emailField"
                input.onTextEdited: vm.email = input.text
                onAccepted: passwordField.input.forceActiveFocus()
                // Typing starts in the e-mail field.
                Component.onCompleted: input.forceActiveFocus()
            }
            AccountField {
                id: passwordField
                width: parent.width
                caption: form.wideForm ? (Tr.revision, Tr.text("password")) : ""
                label: form.wideForm ? "" : (Tr.revision, Tr.text("password"))
                hint: (Tr.revision, Tr.text("pleaseInputPassword"))
                iconName: "lock"
                password: true
                error: vm.passwordError
                locked: vm.isAutoLoggingIn
                text: vm.password
                input.objectName: "passwordField"
                input.onTextEdited: vm.password = input.text
                onAccepted: vm.login()
            }
            Row {
                width: parent.width
                Row {
                    width: parent.width / 2
                    CheckBox {
                        objectName: "rememberMe"
                        checked: vm.rememberSelected
                        enabled: !vm.autoLoginSelected
                        onToggled: vm.rememberSelected = checked
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: (Tr.revision, Tr.text("rememberMe"))
                        opacity: vm.autoLoginSelected ? 0.4 : 1
                        MouseArea { anchors.fill: parent; enabled: !vm.autoLoginSelected; onClicked: vm.rememberSelected = !vm.rememberSelected }
                    }
                }
                Row {
                    width: parent.width / 2
                    CheckBox {
                        objectName: "autoLogin"
                        checked: vm.autoLoginSelected
                        enabled: !vm.rememberSelected
                        onToggled: vm.autoLoginSelected = checked
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: (Tr.revision, Tr.text("autoLogin"))
                        opacity: vm.rememberSelected ? 0.4 : 1
                        MouseArea { anchors.fill: parent; enabled: !vm.rememberSelected; onClicked: vm.autoLoginSelected = !vm.autoLoginSelected }
                    }
                }
            }
            Button {
                id: loginButton
                objectName: "loginButton"
                width: parent.width
                height: 56
                enabled: vm.buttonState === "button"
                background: Rectangle { radius: 8; color: Theme.primary; opacity: loginButton.enabled ? 1 : 0.75 }
                contentItem: Label {
                    text: loginButton.text
                    font: loginButton.font
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                text: vm.buttonState === "button" ? (Tr.revision, Tr.text("login")) + "  \u2192"
                    : vm.buttonState === "config" ? "      " + (Tr.revision, Tr.text("loadingConfig")) : ""
                font.pixelSize: 16
                font.weight: Font.Bold
                onClicked: vm.login()
                BusyIndicator {
                    visible: vm.buttonState !== "button"
                    running: visible
                    width: vm.buttonState === "loading" ? 32 : 22
                    height: width
                    x: vm.buttonState === "loading" ? (parent.width - width) / 2 : (parent.width - parent.contentItem.implicitWidth) / 2 - 8
                    anchors.verticalCenter: parent.verticalCenter
                    Material.accent: "white"
                }
            }
            Item {
                width: parent.width
                height: registerButton.implicitHeight
                Button {
                    id: registerButton
                    objectName: "registerButton"
                    flat: true
                    anchors.left: parent.left
                    text: "\u271A " + (Tr.revision, Tr.text("registerAccount"))
                    onClicked: vm.navigateToRegister()
                }
                Button {
                    objectName: "forgotButton"
                    flat: true
                    anchors.right: parent.right
                    text: "? " + (Tr.revision, Tr.text("forgotPassword"))
                    onClicked: vm.navigateToResetPassword()
                }
            }
        }
    }

    // ---- wide layout: brand panel 4, form 6 ----
    Row {
        visible: page.wide
        anchors.fill: parent
        Rectangle {
            width: parent.width * 0.4
            height: parent.height
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.darker(Theme.primary, 1.6) }
                GradientStop { position: 1.0; color: Qt.darker(Theme.secondary, 2.2) }
            }
            Column {
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 16
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 160; height: 160; radius: 80
                    color: Qt.rgba(1, 1, 1, 0.15)
                    border.color: "white"
                    border.width: 2
                    Label { anchors.centerIn: parent; text: "\u{1F6E1}"; font.pixelSize: 64; color: "white" }
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Lunvo加速"
                    font.pixelSize: 36
                    font.weight: Font.Bold
                    color: "white"
                }
                Label {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: (Tr.revision, Tr.text("safeAndEfficientNetworkManagementTool"))
                    color: "white"
                    wrapMode: Text.Wrap
                }
            }
            Label {
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 24
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width - 16
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                text: "© " + new Date().getFullYear() + " Lunvo加速. All rights reserved."
                font.pixelSize: 11
                color: "white"
            }
        }
        Flickable {
            width: parent.width * 0.6
            height: parent.height
            contentHeight: Math.max(height, wideForm.height + 96)
            clip: true
            ScrollBar.vertical: ScrollBar {}
            Loader {
                id: wideForm
                width: Math.min(460, parent.width - 48)
                x: (parent.width - width) / 2
                y: Math.max(48, (parent.height - height) / 2)
                active: page.wide
                sourceComponent: formComponent
                onLoaded: item.wideForm = true
            }
        }
    }

    // ---- narrow layout: the name, the tagline and the card ----
    Flickable {
        visible: !page.wide
        anchors.fill: parent
        contentHeight: Math.max(height, narrowColumn.height + 96)
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: narrowColumn
            width: parent.width
            y: Math.max(64, (parent.height - height) / 2)
            spacing: 16
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Lunvo加速"
                font.pixelSize: 32
                font.weight: Font.Bold
                color: "white"
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 32, implicitWidth)
                horizontalAlignment: Text.AlignHCenter
                text: (Tr.revision, Tr.text("safeAndEfficientNetworkManagementTool"))
                color: "white"
                wrapMode: Text.Wrap
            }
            Pane {
                objectName: "loginCard"
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(page.width * 0.9, 400)
                padding: 20
                Material.elevation: 6
                background: Rectangle { color: Theme.surface; radius: 16 }
                Loader {
                    width: parent.width
                    active: !page.wide
                    sourceComponent: formComponent
                }
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "© " + new Date().getFullYear() + " Lunvo加速. All rights reserved."
                font.pixelSize: 11
                color: "white"
            }
        }
    }

    // ---- corner controls ----
    Row {
        x: 16
        y: 16
        spacing: 8
        visible: !(vm.isLoading || vm.isAutoLoggingIn)
        Button {
            objectName: "languageButton"
            flat: true
            icon.source: "qrc:/lunvo/icons/kit_pages_language.svg"
            icon.color: "white"
            text: languages.language !== "" ? vm.localeName(languages.language) : ""
            font.pixelSize: 12
            font.weight: Font.Bold
            Material.foreground: "white"
            background: Rectangle { radius: 8; color: Qt.rgba(1, 1, 1, 0.2) }
            ToolTip.visible: hovered
            ToolTip.text: (Tr.revision, Tr.text("language"))
            onClicked: languageMenu.popup(0, height)
            Menu {
                id: languageMenu
                Repeater {
                    model: ["system", "en", "fa", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"]
                    MenuItem {
                        readonly property bool current: modelData === "system" ? languages.language === "" : languages.language === modelData
                        text: (current ? "\u2713 " : "    ") + (modelData === "system" ? (Tr.revision, Tr.text("defaultText")) : vm.localeName(modelData))
                        font.bold: current
                        onTriggered: languages.chooseLanguage(modelData === "system" ? "" : modelData)
                    }
                }
            }
        }
        Button {
            objectName: "themeButton"
            flat: true
            icon.source: "qrc:/lunvo/icons/kit_pages_style.svg"
            icon.color: "white"
            background: Rectangle {
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.2)
                Rectangle {
                    visible: themeSettings.themeMode !== "system"
                    width: 10; height: 10; radius: 5
                    anchors.right: parent.right; anchors.bottom: parent.bottom
                    anchors.margins: 4
                    color: themeSettings.themeMode === "light" ? "#ffc107" : "#3f51b5"
                }
            }
            ToolTip.visible: hovered
            ToolTip.text: (Tr.revision, Tr.text("themeMode"))
            onClicked: themeMenu.popup(0, height)
            Menu {
                id: themeMenu
                Repeater {
                    model: [{ v: "system", k: "auto" }, { v: "light", k: "light" }, { v: "dark", k: "dark" }]
                    MenuItem {
                        readonly property bool current: themeSettings.themeMode === modelData.v
                        text: (Tr.revision, Tr.text(modelData.k)) + (current ? "  \u2713" : "")
                        font.bold: current
                        Material.foreground: current ? Theme.primary : Theme.onSurface
                        onTriggered: themeSettings.setThemeMode(modelData.v)
                    }
                }
                MenuSeparator {}
                MenuItem {
                    text: (Tr.revision, Tr.text("pureBlackMode"))
                    onTriggered: themeSettings.setPureBlack(!themeSettings.pureBlack)
                    Switch {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        checked: themeSettings.pureBlack
                        onToggled: { themeSettings.setPureBlack(checked); themeMenu.close() }
                    }
                }
            }
        }
    }
    Rectangle {
        objectName: "progressNote"
        visible: vm.isLoading || vm.isAutoLoggingIn
        x: 16
        y: 16
        width: noteRow.implicitWidth + 24
        height: 36
        radius: 18
        color: Qt.rgba(0, 0, 0, 0.6)
        Row {
            id: noteRow
            anchors.centerIn: parent
            spacing: 8
            BusyIndicator { width: 20; height: 20; running: parent.visible; Material.accent: "white" }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: vm.isAutoLoggingIn ? (Tr.revision, Tr.text("autoLoginInProgress")) : (Tr.revision, Tr.text("logining"))
                color: "white"
            }
        }
    }
    Button {
        objectName: "retryConfig"
        visible: vm.configFailed
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        width: 48
        height: 48
        enabled: !vm.isConfigLoading
        icon.source: vm.isConfigLoading ? "" : "qrc:/lunvo/icons/kit_pages_sync.svg"
        icon.color: "white"
        background: Rectangle { radius: 8; color: Qt.rgba(Qt.color(Theme.primary).r, Qt.color(Theme.primary).g, Qt.color(Theme.primary).b, 0.8) }
        ToolTip.visible: hovered
        ToolTip.text: (Tr.revision, Tr.text("tryAgainGetConfig"))
        onClicked: vm.checkApiAvailability()
        BusyIndicator { anchors.centerIn: parent; width: 24; height: 24; visible: vm.isConfigLoading; running: visible; Material.accent: "white" }
    }

    Dialog {
        id: updateDialog
        property string version: ""
        property string body: ""
        property string url: ""
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: version
        width: Math.min(parent.width - 48, 420)
        background: Rectangle { color: Theme.surface; radius: 12 }
        Label {
            width: parent.width
            text: updateDialog.body.split("\n").filter(function (l) { return l.trim() !== "" }).map(function (l) { return "• " + l }).join("\n")
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                text: (Tr.revision, Tr.text("download"))
                flat: true
                onClicked: {
                    if (updateDialog.url !== "") Qt.openUrlExternally(updateDialog.url)
                    else Messages.show("更新接口未提供Windows平台的下载链接")
                    updateDialog.close()
                }
            }
        }
    }
}
