import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Lunvo

// The settings hub: the navigation pages the layout does not show ("More"), the language,
// theme, core settings and application settings ("Settings") and the about page ("Other").
// Rows of tools that exist only on another system are not shown.
Item {
    id: view
    property string title: (Tr.revision, Tr.text("settings"))
    readonly property alias frame: frame
    readonly property alias rows: rows
    property var openedPage: null

    objectName: "toolsView"
    implicitWidth: 390
    implicitHeight: 804

    ToolsRows { id: rows }

    function open(screen, title, sideWidth) {
        openedPage = screenPage.createObject(view, { screen: screen, title: title, pageWidth: sideWidth,
                                                     viewWidth: view.Window.window ? view.Window.window.width : view.width })
        openedPage.open()
        return openedPage
    }

    function openLanguages() {
        var dialog = languageDialog.createObject(view, {
            title: Tr.text("language"),
            options: rows.languageChoices,
            value: rows.language,
            textOf: function (choice) { return choice === "" ? Tr.text("defaultText") : Tr.text(choice) } })
        dialog.done.connect(function (choice) { rows.chooseLanguage(choice) })
        dialog.open()
        return dialog
    }

    PageFrame {
        id: frame
        anchors.fill: parent
        title: view.title

        Flickable {
            anchors.fill: parent
            contentHeight: column.height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: column
                width: parent.width

                SettingsSection {
                    objectName: "moreSection"
                    // The repeater counts as a row of its own: the section goes with its rows.
                    visible: rows.moreRows.length > 0
                    title: (Tr.revision, Tr.text("more"))
                    Repeater {
                        model: rows.moreRows
                        SettingsRow {
                            required property var modelData
                            objectName: "row:" + modelData.titleKey
                            title: (Tr.revision, Tr.text(modelData.titleKey))
                            subtitle: (Tr.revision, Tr.text(modelData.descKey))
                            leadingIcon: "pages_" + modelData.icon
                            onTapped: view.open(modelData.screen, title, 360)
                        }
                    }
                }

                SettingsSection {
                    objectName: "settingsSection"
                    title: (Tr.revision, Tr.text("settings"))
                    SettingsRow {
                        objectName: "row:language"
                        leadingIcon: "pages_language"
                        title: (Tr.revision, Tr.text("language"))
                        subtitle: (Tr.revision, rows.languageSubtitle)
                        onTapped: view.openLanguages()
                    }
                    SettingsRow {
                        objectName: "row:theme"
                        leadingIcon: "pages_style"
                        title: (Tr.revision, Tr.text("theme"))
                        subtitle: (Tr.revision, Tr.text("themeDesc"))
                        onTapped: view.open("fragments/theme/ThemeView", title, 360)
                    }
                    SettingsRow {
                        objectName: "row:loopback"
                        visible: rows.hasLoopbackTool
                        leadingIcon: "pages_lock"
                        title: (Tr.revision, Tr.text("loopback"))
                        subtitle: (Tr.revision, Tr.text("loopbackDesc"))
                    }
                    SettingsRow {
                        objectName: "row:override"
                        leadingIcon: "pages_override"
                        title: (Tr.revision, Tr.text("override"))
                        subtitle: (Tr.revision, Tr.text("overrideDesc"))
                        onTapped: view.open("fragments/config/ConfigView", title, 0)
                    }
                    SettingsRow {
                        objectName: "row:application"
                        leadingIcon: "pages_settings"
                        title: (Tr.revision, Tr.text("application"))
                        subtitle: (Tr.revision, Tr.text("applicationDesc"))
                        onTapped: view.open("fragments/application_setting/ApplicationSettingView", title, 0)
                    }
                }

                SettingsSection {
                    objectName: "otherSection"
                    title: (Tr.revision, Tr.text("other"))
                    SettingsRow {
                        objectName: "row:about"
                        leadingIcon: "pages_info"
                        title: (Tr.revision, Tr.text("about"))
                        onTapped: view.open("fragments/about/AboutView", title, 0)
                    }
                }
            }
        }
    }

    Component { id: screenPage; ScreenPage {} }
    Component { id: languageDialog; OptionsDialog { destroyOnDone: true } }
}
