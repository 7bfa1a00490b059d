import QtQuick
import QtQuick.Controls
import Lunvo

// How the machine's traffic reaches the core: the system proxy with its bypass list, and the
// TUN adapter with its stack, route mode and routed addresses (shown only with the mode
// "config"). The reset puts back the TUN block and the VPN settings.
SettingsPageFrame {
    id: view
    objectName: "networkView"
    title: (Tr.revision, Tr.text("network"))
    pageActions: [resetAction]

    ResetButton {
        id: resetAction
        ToolTip.text: (Tr.revision, Tr.text("reset"))
        ToolTip.visible: hovered
        onConfirmed: CoreSettings.reset("network")
    }

    SettingsList {
        anchors.fill: parent
        SettingsSection {
            title: (Tr.revision, Tr.text("system"))
            FieldSwitchRow {
                field: "network.systemProxy"
                title: (Tr.revision, Tr.text("systemProxy"))
                subtitle: (Tr.revision, Tr.text("systemProxyDesc"))
            }
            FieldListRow {
                id: bypassRow
                field: "network.bypassDomain"
                isScaffold: true
                title: (Tr.revision, Tr.text("bypassDomain"))
                subtitle: (Tr.revision, Tr.text("bypassDomainDesc"))
                page: Component { BypassDomainPage {} }
            }
        }
        SettingsSection {
            title: (Tr.revision, Tr.text("options"))
            FieldSwitchRow {
                field: "tun.enable"
                title: (Tr.revision, Tr.text("tun"))
                subtitle: (Tr.revision, Tr.text(CoreSettings.portable ? "tunDescPortable" : "tunDesc"))
            }
            FieldOptionsRow {
                field: "tun.stack"
                title: (Tr.revision, Tr.text("stackMode"))
                options: ["gvisor", "system", "mixed"]
            }
            FieldOptionsRow {
                field: "network.routeMode"
                title: (Tr.revision, Tr.text("routeMode"))
                options: ["bypassPrivate", "config"]
                textOf: function (mode) { return (Tr.revision, Tr.text("routeMode_" + mode)) }
            }
            FieldListRow {
                field: "tun.routeAddress"
                isScaffold: true
                visible: (CoreSettings.revision, CoreSettings.value("network.routeMode") === "config")
                title: (Tr.revision, Tr.text("routeAddress"))
                subtitle: (Tr.revision, Tr.text("routeAddressDesc"))
            }
        }
    }
}
