import QtQuick
import QtQuick.Controls
import Lunvo

// The general keys of the core-settings patch, the test address of the delay tests and the
// hosts table. The typed rows refuse what the core could not use ("Invalid port",
// "Invalid keepAliveInterval", "Invalid url") in a notice titled like the row's dialog.
// Opening the REST controller gives it a secret when it has none; the secret row shows it,
// copies it and lets the user type another.
SettingsPageFrame {
    id: view
    objectName: "generalView"
    title: (Tr.revision, Tr.text("general"))

    SettingsList {
        anchors.fill: parent
        SettingsSection {
            FieldOptionsRow {
                field: "logLevel"
                leadingIcon: "info_outline"
                title: (Tr.revision, Tr.text("logLevel"))
                options: ["debug", "info", "warning", "error", "silent"]
            }
            FieldOptionsRow {
                field: "globalUa"
                storesNothing: true
                // No agent reads as null, the first option.
                value: (CoreSettings.revision, CoreSettings.value(field) === undefined ? null : CoreSettings.value(field))
                leadingIcon: "computer"
                title: "UA"
                options: [null, "tarvo-verge/v1.6.6", "TarvoforWindows/0.19.23"]
                textOf: function (agent) { return agent === null || agent === undefined ? (Tr.revision, Tr.text("defaultText")) : agent }
                subtitle: textOf(value)
            }
            FieldInputRow {
                id: keepAlive
                field: "keepAliveInterval"
                check: "keepAliveInterval"
                leadingIcon: "timer"
                title: (Tr.revision, Tr.text("keepAliveIntervalDesc"))
                subtitle: value + " " + (Tr.revision, Tr.text("seconds"))
                suffixText: (Tr.revision, Tr.text("seconds"))
                resetValue: "30"
            }
            FieldInputRow {
                field: "app.testUrl"
                check: "url"
                leadingIcon: "timeline"
                title: (Tr.revision, Tr.text("testUrl"))
                resetValue: CoreSettings.defaultTestUrl
            }
            FieldInputRow {
                field: "mixedPort"
                check: "port"
                leadingIcon: "adjust"
                title: (Tr.revision, Tr.text("proxyPort"))
                resetValue: "7890"
            }
            FieldListRow {
                field: "hosts"
                keyValue: true
                leadingIcon: "list"
                title: "Hosts"
                subtitle: (Tr.revision, Tr.text("hostsDesc"))
            }
            FieldSwitchRow {
                field: "ipv6"
                leadingIcon: "water"
                title: "IPv6"
                subtitle: (Tr.revision, Tr.text("ipv6Desc"))
            }
            FieldSwitchRow {
                field: "allowLan"
                leadingIcon: "hub"
                title: (Tr.revision, Tr.text("allowLan"))
                subtitle: (Tr.revision, Tr.text("allowLanDesc"))
            }
            FieldSwitchRow {
                field: "unifiedDelay"
                leadingIcon: "compress"
                title: (Tr.revision, Tr.text("unifiedDelay"))
                subtitle: (Tr.revision, Tr.text("unifiedDelayDesc"))
            }
            FieldSwitchRow {
                field: "findProcessMode"
                leadingIcon: "polymer"
                title: (Tr.revision, Tr.text("findProcessMode"))
                subtitle: (Tr.revision, Tr.text("findProcessModeDesc"))
            }
            FieldSwitchRow {
                field: "tcpConcurrent"
                leadingIcon: "double_arrow"
                title: (Tr.revision, Tr.text("tcpConcurrent"))
                subtitle: (Tr.revision, Tr.text("tcpConcurrentDesc"))
            }
            FieldSwitchRow {
                field: "geodataLoader"
                leadingIcon: "memory"
                title: (Tr.revision, Tr.text("geodataLoader"))
                subtitle: (Tr.revision, Tr.text("geodataLoaderDesc"))
            }
            FieldSwitchRow {
                id: controllerRow
                field: "externalController"
                leadingIcon: "api"
                title: (Tr.revision, Tr.text("externalController"))
                subtitle: (Tr.revision, Tr.text("externalControllerDesc"))
            }
            FieldInputRow {
                id: secretRow
                field: "secret"
                check: "notEmpty"
                visible: controllerRow.value
                leadingIcon: "key"
                title: (Tr.revision, Tr.text("secret"))
                trailing: Component {
                    IconButton {
                        objectName: "copySecret"
                        iconName: "copy"
                        ToolTip.text: (Tr.revision, Tr.text("copy"))
                        ToolTip.visible: hovered
                        onClicked: CoreSettings.copy(secretRow.value)
                    }
                }
            }
        }
        // Room below the last row.
        Item { height: 16 }
    }
}
