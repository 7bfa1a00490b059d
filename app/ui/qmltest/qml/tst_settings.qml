import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The settings pages driven as a user would: typed values that the core could not use are
// refused with the row's message and never stored; resets ask first; the REST controller gets
// a secret the moment it is switched on.
TestCase {
    id: test
    name: "Settings"
    width: 390
    height: 844
    when: windowShown
    visible: true

    Component { id: generalView; GeneralView {} }
    Component { id: dnsView; DnsView {} }
    Component { id: networkView; NetworkView {} }
    Component { id: configView; ConfigView {} }
    Component { id: applicationView; ApplicationSettingView {} }

    function typeText(text) {
        for (var i = 0; i < text.length; ++i) keyClick(text[i])
    }
    // Scrolls the row's list so the row is on screen, then clicks it.
    function tap(row) {
        // Columns place their rows at the next polish: scroll only once they have.
        wait(50)
        for (var p = row.parent; p; p = p.parent) {
            if (p.contentY !== undefined && p.contentHeight !== undefined) {
                var y = row.mapToItem(p.contentItem, 0, 0).y
                p.contentY = Math.max(0, Math.min(y - 100, p.contentHeight - p.height))
                break
            }
        }
        waitForRendering(row)
        mouseClick(row)
    }
    function row(view, field) {
        var r = findChild(view, "field:" + field)
        verify(r !== null, "row of " + field)
        return r
    }
    // Types `text` into the row's dialog and submits it with Enter.
    function enter(r, text) {
        tap(r)
        tryVerify(function () { return r.dialog !== null && r.dialog.opened }, 2000, "dialog of " + r.field)
        var field = findChild(r.dialog.contentItem, "inputField")
        field.selectAll()
        if (text === "") keyClick(Qt.Key_Delete)
        else typeText(text)
        keyClick(Qt.Key_Return)
        tryVerify(function () { return r.dialog === null })
    }
    function closeFailure(r) {
        mouseClick(r.failure.footer.children[0])
        tryVerify(function () { return !r.failure.visible })
    }

    function init() {
        for (var f of ["mixedPort", "keepAliveInterval", "app.testUrl", "dns.listen", "dns.fakeIpRange",
                       "dns.fallbackFilter.geoipCode"]) {
            var initial = { "mixedPort": "7890", "keepAliveInterval": "30", "app.testUrl": CoreSettings.defaultTestUrl,
                            "dns.listen": "127.0.0.1:1053", "dns.fakeIpRange": "198.18.0.1/16",
                            "dns.fallbackFilter.geoipCode": "CN" }[f]
            verify(CoreSettings.set(f, initial).ok, f)
        }
        CoreSettings.set("externalController", false)
        CoreSettings.set("network.routeMode", "bypassPrivate")
    }

    function test_typed_values_are_checked_with_the_rows_messages_data() {
        return [
            { tag: "port below", view: generalView, field: "mixedPort", title: "Proxy port", text: "1023", failure: "Invalid port", kept: "7890" },
            { tag: "port above", view: generalView, field: "mixedPort", title: "Proxy port", text: "49152", failure: "Invalid port", kept: "7890" },
            { tag: "port lowest", view: generalView, field: "mixedPort", text: "1024", stored: "1024" },
            { tag: "port highest", view: generalView, field: "mixedPort", text: "49151", stored: "49151" },
            { tag: "keep-alive zero", view: generalView, field: "keepAliveInterval", title: "keepAliveIntervalDesc", text: "0", failure: "Invalid keepAliveInterval", kept: "30" },
            { tag: "keep-alive words", view: generalView, field: "keepAliveInterval", title: "keepAliveIntervalDesc", text: "ten", failure: "Invalid number: \"ten\"", kept: "30" },
            { tag: "url capitals", view: generalView, field: "app.testUrl", title: "Test url", text: "HTTPS://example.com", failure: "Invalid url" },
            { tag: "url bare scheme", view: generalView, field: "app.testUrl", text: "ftp://", stored: "ftp://" },
            { tag: "listen without port", view: dnsView, field: "dns.listen", title: "listen", text: "127.0.0.1", failure: "Invalid listen", kept: "127.0.0.1:1053" },
            { tag: "listen empty", view: dnsView, field: "dns.listen", title: "listen", text: "", failure: "Invalid listen", kept: "127.0.0.1:1053" },
            { tag: "listen any", view: dnsView, field: "dns.listen", text: "0.0.0.0:53", stored: "0.0.0.0:53" },
            { tag: "range prefix", view: dnsView, field: "dns.fakeIpRange", title: "fakeipRange", text: "198.18.0.1/40", failure: "Invalid fakeipRange", kept: "198.18.0.1/16" },
            { tag: "range stored", view: dnsView, field: "dns.fakeIpRange", text: "10.10.0.1/16", stored: "10.10.0.1/16" },
            { tag: "code three letters", view: dnsView, field: "dns.fallbackFilter.geoipCode", title: "geoipCode", text: "CHN", failure: "Invalid geoipCode", kept: "CN" },
            { tag: "code stored", view: dnsView, field: "dns.fallbackFilter.geoipCode", text: "JP", stored: "JP" },
        ]
    }
    function test_typed_values_are_checked_with_the_rows_messages(data) {
        var view = createTemporaryObject(data.view, test)
        var r = row(view, data.field)
        var before = CoreSettings.value(data.field)
        enter(r, data.text)
        if (data.failure !== undefined) {
            tryVerify(function () { return r.failure.opened }, 2000, "failure notice")
            compare(r.failure.title, data.title)
            compare(r.failure.contentItem.text, data.failure)
            compare(CoreSettings.value(data.field), data.kept !== undefined ? data.kept : before)
            closeFailure(r)
        } else {
            verify(!r.failure.opened)
            compare(CoreSettings.value(data.field), data.stored)
        }
    }

    function test_reset_asks_first_and_restores_only_the_dns_block() {
        var view = createTemporaryObject(dnsView, test)
        CoreSettings.set("dns.listen", "0.0.0.0:53")
        CoreSettings.set("mixedPort", "8000")
        CoreSettings.set("overrideDns", true)
        var reset = findChild(view, "resetAction")
        verify(reset !== null && reset.visible)
        mouseClick(reset)
        tryVerify(function () { return reset.dialog.opened })
        compare(reset.dialog.title, "Reset")
        compare(reset.dialog.contentItem.text, "Make sure to reset")
        mouseClick(findChild(reset.dialog.footer, "cancelButton"))
        tryVerify(function () { return !reset.dialog.visible })
        compare(CoreSettings.value("dns.listen"), "0.0.0.0:53")

        mouseClick(reset)
        tryVerify(function () { return reset.dialog.opened })
        mouseClick(findChild(reset.dialog.footer, "confirmButton"))
        tryVerify(function () { return !reset.dialog.visible })
        compare(CoreSettings.value("dns.listen"), "127.0.0.1:1053")
        compare(CoreSettings.value("mixedPort"), "8000")
        compare(CoreSettings.value("overrideDns"), true)
        CoreSettings.set("overrideDns", false)
    }

    function test_network_reset_turns_tun_off_and_keeps_the_system_proxy() {
        var view = createTemporaryObject(networkView, test)
        CoreSettings.set("tun.enable", true)
        CoreSettings.set("tun.stack", "system")
        CoreSettings.set("network.systemProxy", false)
        var reset = findChild(view, "resetAction")
        mouseClick(reset)
        tryVerify(function () { return reset.dialog.opened })
        mouseClick(findChild(reset.dialog.footer, "confirmButton"))
        tryVerify(function () { return !reset.dialog.visible })
        compare(CoreSettings.value("tun.enable"), false)
        compare(CoreSettings.value("tun.stack"), "gvisor")
        compare(CoreSettings.value("network.systemProxy"), false)
        CoreSettings.set("network.systemProxy", true)
    }

    function test_routed_addresses_show_only_with_the_config_mode() {
        var view = createTemporaryObject(networkView, test)
        var modeRow = row(view, "network.routeMode")
        var addresses = row(view, "tun.routeAddress")
        compare(findChild(modeRow, "rowSubtitle").text, "routeMode_bypassPrivate")
        verify(!addresses.visible)
        tap(modeRow)
        tryVerify(function () { return modeRow.dialog !== null && modeRow.dialog.opened })
        mouseClick(findChild(modeRow.dialog.contentItem, "option1"))
        tryVerify(function () { return modeRow.dialog === null })
        compare(CoreSettings.value("network.routeMode"), "config")
        verify(addresses.visible)
    }

    function test_a_fresh_controller_gets_a_random_secret() {
        var view = createTemporaryObject(generalView, test)
        // A patch that never had a secret reads as an empty text.
        var patchHadOne = CoreSettings.value("secret") !== ""
        if (patchHadOne) skip("the secret was set by an earlier case")
        var controller = row(view, "externalController")
        tap(controller)
        verify(/^[0-9a-f]{32}$/.test(CoreSettings.value("secret")), CoreSettings.value("secret"))
        compare(findChild(row(view, "secret"), "rowSubtitle").text, CoreSettings.value("secret"))
    }

    function test_switching_the_controller_on_makes_and_shows_a_secret() {
        var view = createTemporaryObject(generalView, test)
        var controller = row(view, "externalController")
        var secret = row(view, "secret")
        CoreSettings.set("secret", "x")  // a stored secret is kept...
        verify(!secret.visible)
        tap(controller)
        compare(CoreSettings.value("externalController"), true)
        verify(secret.visible)
        compare(CoreSettings.value("secret"), "x")
        compare(findChild(secret, "rowSubtitle").text, "x")
        verify(findChild(secret, "copySecret") !== null)

        // ...and an empty one never opens the controller unguarded: the user cannot store it.
        enter(secret, "")
        tryVerify(function () { return secret.failure.opened })
        compare(secret.failure.contentItem.text, "Cannot be empty")
        closeFailure(secret)
        compare(CoreSettings.value("secret"), "x")
        enter(secret, "chosen")
        compare(CoreSettings.value("secret"), "chosen")
    }

    function test_agent_dismissal_stores_the_default() {
        var view = createTemporaryObject(generalView, test)
        var ua = row(view, "globalUa")
        compare(findChild(ua, "rowSubtitle").text, "defaultText")
        tap(ua)
        tryVerify(function () { return ua.dialog !== null && ua.dialog.opened })
        mouseClick(findChild(ua.dialog.contentItem, "option1"))
        tryVerify(function () { return ua.dialog === null })
        compare(CoreSettings.value("globalUa"), "tarvo-verge/v1.6.6")
        compare(findChild(ua, "rowSubtitle").text, "tarvo-verge/v1.6.6")
        tap(ua)
        tryVerify(function () { return ua.dialog !== null && ua.dialog.opened })
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return ua.dialog === null })
        compare(CoreSettings.value("globalUa"), undefined)
        compare(findChild(ua, "rowSubtitle").text, "defaultText")
    }

    function test_filter_address_list_refuses_a_typo_and_keeps_the_list() {
        var view = createTemporaryObject(dnsView, test)
        var r = row(view, "dns.fallbackFilter.ipcidr")
        tap(r)
        tryVerify(function () { return r.sidePage !== null && r.sidePage.opened }, 2000, "list page")
        var editor = findChild(r.sidePage.contentItem, "editor:dns.fallbackFilter.ipcidr")
        verify(editor !== null)
        compare(editor.items, ["240.0.0.0/4"])
        mouseClick(findChild(editor, "addButton"))
        tryVerify(function () { return editor.dialog !== null && editor.dialog.opened })
        var dialog = editor.dialog
        findChild(dialog.contentItem, "valueField").forceActiveFocus()
        typeText("10.0.0/8")
        mouseClick(findChild(dialog.footer, "confirmButton"))
        tryCompare(findChild(dialog.contentItem, "valueError"), "text", "Invalid ipcidr")
        verify(dialog.visible)
        compare(CoreSettings.value("dns.fallbackFilter.ipcidr"), ["240.0.0.0/4"])
        var field = findChild(dialog.contentItem, "valueField")
        field.forceActiveFocus()
        field.selectAll()
        typeText("10.0.0.0/8")
        mouseClick(findChild(dialog.footer, "confirmButton"))
        tryCompare(editor, "items", ["240.0.0.0/4", "10.0.0.0/8"])
        compare(CoreSettings.value("dns.fallbackFilter.ipcidr"), ["240.0.0.0/4", "10.0.0.0/8"])
        CoreSettings.set("dns.fallbackFilter.ipcidr", ["240.0.0.0/4"])
        r.sidePage.finish()
        tryVerify(function () { return r.sidePage === null })
    }

    // The software renderer draws no layer effects: a surface that relies on one vanishes.
    function test_dialogs_and_switches_draw_without_layer_effects() {
        var view = createTemporaryObject(dnsView, test)
        var sw = findChild(row(view, "dns.enable"), "rowSwitch")
        verify(sw !== null)
        verify(!sw.indicator.handle.layer.enabled, "switch handle drawn through a layer")
        var reset = findChild(view, "resetAction")
        mouseClick(reset)
        tryVerify(function () { return reset.dialog.opened })
        verify(!reset.dialog.background.layer.enabled, "dialog surface drawn through a layer")
        mouseClick(findChild(reset.dialog.footer, "cancelButton"))
        tryVerify(function () { return !reset.dialog.visible })
    }

    // A page opened from the hub hands its reset to the side page's frame; the bypass list's
    // own page has its reset in its own frame and leaves the network page's in place.
    function test_pages_put_their_reset_into_the_enclosing_frame() {
        var hub = createTemporaryObject(configView, test)
        var openNetwork = findChild(hub, "openNetwork")
        tap(openNetwork)
        tryVerify(function () { return openNetwork.sidePage !== null && openNetwork.sidePage.opened })
        var networkFrame = openNetwork.sidePage.frame
        compare(networkFrame.title, "Network")
        compare(networkFrame.pageActions.length, 1)
        compare(networkFrame.pageActions[0].objectName, "resetAction")
        verify(networkFrame.pageActions[0].visible)

        var network = findChild(networkFrame, "networkView")
        var bypass = findChild(network, "field:network.bypassDomain")
        tap(bypass)
        tryVerify(function () { return bypass.sidePage !== null && bypass.sidePage.opened })
        var bypassFrame = bypass.sidePage.frame
        compare(bypassFrame.pageActions.length, 1)
        compare(bypassFrame.pageActions[0].objectName, "bypassReset")
        compare(networkFrame.pageActions[0].objectName, "resetAction")

        CoreSettings.set("network.bypassDomain", ["only.this"])
        var reset = bypassFrame.pageActions[0]
        mouseClick(reset)
        tryVerify(function () { return reset.dialog.opened })
        mouseClick(findChild(reset.dialog.footer, "confirmButton"))
        tryVerify(function () { return !reset.dialog.visible })
        var list = CoreSettings.value("network.bypassDomain")
        compare(list.length, 17)
        compare(list[13], "172.2*")
        bypass.sidePage.finish()
        tryVerify(function () { return bypass.sidePage === null })
        openNetwork.sidePage.finish()
        tryVerify(function () { return openNetwork.sidePage === null })
    }

    function test_dns_mode_shows_the_member_name() {
        var view = createTemporaryObject(dnsView, test)
        var mode = row(view, "dns.enhancedMode")
        compare(findChild(mode, "rowSubtitle").text, "fakeIp")
    }

    function test_hub_lists_network_general_dns_in_order() {
        var view = createTemporaryObject(configView, test)
        var rows = ["openNetwork", "openGeneral", "openDns"].map(function (n) { return findChild(view, n) })
        compare(rows[2].title, "DNS")
        tryVerify(function () { return rows[0].y < rows[1].y && rows[1].y < rows[2].y })
        compare(rows.map(function (r) { return r.isScaffold }), [true, false, true])
        compare(rows.map(function (r) { return r.sideWidth }), [360, 360, 360])
    }

    function test_application_switches_store_at_once() {
        var view = createTemporaryObject(applicationView, test)
        var minimize = row(view, "app.minimizeOnExit")
        compare(minimize.value, true)
        tap(minimize)
        compare(CoreSettings.value("app.minimizeOnExit"), false)
        compare(minimize.value, false)
        tap(minimize)
        compare(CoreSettings.value("app.minimizeOnExit"), true)
    }
}
