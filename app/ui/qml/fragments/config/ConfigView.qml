import QtQuick
import Lunvo

// The core-settings hub: the network, general and DNS pages, each opened as a side page
// 360 wide (full-window on the narrow layout) whose barrier does not blur.
SettingsPageFrame {
    id: view
    objectName: "configView"
    title: (Tr.revision, Tr.text("override"))

    SettingsList {
        anchors.fill: parent
        SettingsSection {
            OpenRow {
                objectName: "openNetwork"
                leadingIcon: "key"
                title: (Tr.revision, Tr.text("network"))
                subtitle: (Tr.revision, Tr.text("networkDesc"))
                sideWidth: 360
                isBlur: false
                isScaffold: true
                page: Component { NetworkView {} }
            }
            OpenRow {
                objectName: "openGeneral"
                leadingIcon: "wrench"
                title: (Tr.revision, Tr.text("general"))
                subtitle: (Tr.revision, Tr.text("generalDesc"))
                sideWidth: 360
                isBlur: false
                isScaffold: false
                page: Component { GeneralView {} }
            }
            OpenRow {
                objectName: "openDns"
                leadingIcon: "dns"
                title: "DNS"
                subtitle: (Tr.revision, Tr.text("dnsDesc"))
                sideWidth: 360
                isBlur: false
                isScaffold: true
                page: Component { DnsView {} }
            }
        }
    }
}
