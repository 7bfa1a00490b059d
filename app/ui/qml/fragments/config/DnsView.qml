import QtQuick
import QtQuick.Controls
import Lunvo

// The DNS block of the core-settings patch and the switch that makes the core use it. Every
// row stays editable whatever the switch says. The typed rows refuse a text of the wrong form
// (an address with its port, an address range, a two-letter code, an address range in the
// filter's list) with the row's message, so a typo never reaches the patch.
SettingsPageFrame {
    id: view
    objectName: "dnsView"
    title: "DNS"
    pageActions: [resetAction]

    ResetButton {
        id: resetAction
        ToolTip.text: (Tr.revision, Tr.text("reset"))
        ToolTip.visible: hovered
        onConfirmed: CoreSettings.reset("dns")
    }

    SettingsList {
        anchors.fill: parent
        FieldSwitchRow {
            field: "overrideDns"
            title: (Tr.revision, Tr.text("overrideDns"))
            subtitle: (Tr.revision, Tr.text("overrideDnsDesc"))
        }
        SettingsSection {
            title: (Tr.revision, Tr.text("options"))
            FieldSwitchRow {
                field: "dns.enable"
                title: (Tr.revision, Tr.text("status"))
                subtitle: (Tr.revision, Tr.text("statusDesc"))
            }
            FieldInputRow {
                field: "dns.listen"
                check: "hostPort"
                title: (Tr.revision, Tr.text("listen"))
            }
            FieldSwitchRow { field: "dns.useHosts"; title: (Tr.revision, Tr.text("useHosts")) }
            FieldSwitchRow { field: "dns.useSystemHosts"; title: (Tr.revision, Tr.text("useSystemHosts")) }
            FieldSwitchRow { field: "dns.ipv6"; title: "IPv6" }
            FieldSwitchRow {
                field: "dns.respectRules"
                title: (Tr.revision, Tr.text("respectRules"))
                subtitle: (Tr.revision, Tr.text("respectRulesDesc"))
            }
            FieldSwitchRow {
                field: "dns.preferH3"
                title: "PreferH3"
                subtitle: (Tr.revision, Tr.text("preferH3Desc"))
            }
            FieldOptionsRow {
                field: "dns.enhancedMode"
                title: (Tr.revision, Tr.text("dnsMode"))
                options: ["normal", "fakeIp", "redirHost", "hosts"]
            }
            FieldInputRow {
                field: "dns.fakeIpRange"
                check: "cidr"
                title: (Tr.revision, Tr.text("fakeipRange"))
            }
            FieldListRow { field: "dns.fakeIpFilter"; title: (Tr.revision, Tr.text("fakeipFilter")) }
            FieldListRow {
                field: "dns.defaultNameserver"
                title: (Tr.revision, Tr.text("defaultNameserver"))
                subtitle: (Tr.revision, Tr.text("defaultNameserverDesc"))
            }
            FieldListRow {
                field: "dns.nameserverPolicy"
                keyValue: true
                title: (Tr.revision, Tr.text("nameserverPolicy"))
                subtitle: (Tr.revision, Tr.text("nameserverPolicyDesc"))
            }
            FieldListRow {
                field: "dns.nameserver"
                title: (Tr.revision, Tr.text("nameserver"))
                subtitle: (Tr.revision, Tr.text("nameserverDesc"))
                dialogTitle: "域名服务器"
            }
            FieldListRow {
                field: "dns.fallback"
                title: (Tr.revision, Tr.text("fallback"))
                subtitle: (Tr.revision, Tr.text("fallbackDesc"))
            }
            FieldListRow {
                field: "dns.proxyServerNameserver"
                title: (Tr.revision, Tr.text("proxyNameserver"))
                subtitle: (Tr.revision, Tr.text("proxyNameserverDesc"))
            }
        }
        SettingsSection {
            title: (Tr.revision, Tr.text("fallbackFilter"))
            FieldSwitchRow { field: "dns.fallbackFilter.geoip"; title: "Geoip" }
            FieldInputRow {
                field: "dns.fallbackFilter.geoipCode"
                check: "geoipCode"
                title: (Tr.revision, Tr.text("geoipCode"))
            }
            FieldListRow { field: "dns.fallbackFilter.geosite"; title: "Geosite" }
            FieldListRow {
                field: "dns.fallbackFilter.ipcidr"
                valueCheck: "ipcidr"
                title: (Tr.revision, Tr.text("ipcidr"))
            }
            FieldListRow { field: "dns.fallbackFilter.domain"; title: (Tr.revision, Tr.text("domain")) }
        }
    }
}
