import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The connections, requests and logs screens with no application around them (their lists
// stay empty), and their rows fed by hand.
TestCase {
    id: test
    name: "Live"
    width: 390
    height: 844
    when: windowShown
    visible: true

    Component { id: connectionsView; ConnectionsView { width: 390; height: 804 } }
    Component { id: requestsView; RequestsView { width: 390; height: 804 } }
    Component { id: logsView; LogsView { width: 390; height: 804 } }
    Component {
        id: connectionItem
        ConnectionItem {
            width: 390
            desc: "tcp://github.com/140.82.112.3:443"
            sourceText: "git · Just"
            chains: ["JP02", "Proxy"]
        }
    }
    Component {
        id: logItem
        LogItem {
            width: 390
            payload: "[DNS] github.com --> 140.82.112.3"
            dateTime: "2026-12-28 01:02:03.000004"
            level: "warning"
        }
    }
    Component { id: spy; SignalSpy {} }

    function makeSpy(target, signalName) {
        return createTemporaryObject(spy, test, { target: target, signalName: signalName })
    }

    function isInside(item, ancestor) {
        for (var p = item; p !== null; p = p.parent) {
            if (p === ancestor)
                return true
        }
        return false
    }

    function test_empty_screens_data() {
        return [
            { tag: "connections", view: connectionsView, title: "connections", empty: "nullConnectionsDesc",
              list: "connectionsList", action: "closeAllConnections" },
            { tag: "requests", view: requestsView, title: "requests", empty: "nullRequestsDesc",
              list: "requestsList", action: "" },
            { tag: "logs", view: logsView, title: "logs", empty: "nullLogsDesc",
              list: "logsList", action: "exportLogs" },
        ]
    }
    // Each screen names itself, offers the search, shows its own empty text instead of an
    // empty list, and has exactly its own app-bar action.
    function test_empty_screens(data) {
        var view = createTemporaryObject(data.view, test)
        waitForRendering(view)
        compare(findChild(view, "frameTitle").text, Tr.text(data.title))
        var status = findChild(view, "nullStatus")
        verify(status.visible)
        compare(status.text, Tr.text(data.empty))
        verify(!findChild(view, data.list).visible)
        tryVerify(function () { return findChild(view, "searchButton").visible })
        var names = ["closeAllConnections", "exportLogs"]
        for (var i = 0; i < names.length; ++i) {
            var button = findChild(view, names[i])
            if (names[i] === data.action) {
                verify(button !== null && button.visible, names[i])
                verify(isInside(button, findChild(view, "appBar")), "in the app bar")
            } else {
                verify(button === null, names[i] + " belongs to another screen")
            }
        }
    }

    function test_search_and_chips_reach_the_list_data() {
        return [
            { tag: "connections", view: connectionsView },
            { tag: "requests", view: requestsView },
            { tag: "logs", view: logsView },
        ]
    }
    // The search text and the frame's chips become the list's query and keywords, also once a
    // new title (a change of language) has made the frame forget the page's handlers.
    function test_search_and_chips_reach_the_list(data) {
        var view = createTemporaryObject(data.view, test)
        var frame = findChild(view, "pageFrame")
        for (var round = 0; round < 2; ++round) {
            waitForRendering(view)
            mouseClick(findChild(view, "searchButton"))
            keyClick("h")
            keyClick("k")
            tryCompare(view.rows, "query", "hk")
            frame.addKeyword("HK01")
            tryCompare(view.rows, "keywords", ["HK01"])
            mouseClick(findChild(findChild(view, "chip:HK01"), "chipDelete"))
            tryCompare(view.rows, "keywords", [])
            mouseClick(findChild(view, "searchBack"))
            tryCompare(view.rows, "query", "")
            frame.title = "another title"
            wait(50)
        }
    }

    // With no application to write the file, the export fails under the frame's own notice,
    // titled with the export's title.
    function test_export_without_application_reports_failure() {
        var view = createTemporaryObject(logsView, test)
        waitForRendering(view)
        tryVerify(function () { return findChild(view, "exportLogs").visible })
        mouseClick(findChild(view, "exportLogs"))
        var failure = findChild(view, "frameFailure")
        tryVerify(function () { return failure.opened })
        compare(failure.title, Tr.text("exportLogs"))
        compare(findChild(view, "frameFailureText").text, "no application")
        verify(!findChild(view, "exportedDialog").visible)
        verify(!findChild(view, "progressStrip").visible)
    }

    function test_connection_row() {
        var row = createTemporaryObject(connectionItem, test)
        compare(findChild(row, "connectionDesc").text, "tcp://github.com/140.82.112.3:443")
        compare(findChild(row, "connectionSource").text, "git · Just")
        verify(!findChild(row, "closeConnection").visible)
        var keywords = makeSpy(row, "keywordPressed")
        mouseClick(findChild(row, "chip:Proxy"))
        compare(keywords.count, 1)
        compare(keywords.signalArguments[0][0], "Proxy")
        verify(findChild(row, "chip:JP02").x < findChild(row, "chip:Proxy").x, "chips in chain order")

        row.closable = true
        var closes = makeSpy(row, "closeRequested")
        var button = findChild(row, "closeConnection")
        verify(button.visible)
        verify(findChild(row, "connectionDesc").width + button.width <= row.width, "the button does not cover the title")
        mouseClick(button)
        compare(closes.count, 1)
        compare(keywords.count, 1)
    }

    function test_log_row() {
        var row = createTemporaryObject(logItem, test)
        compare(findChild(row, "logPayload").text, "[DNS] github.com --> 140.82.112.3")
        compare(findChild(row, "logDateTime").text, "2026-12-28 01:02:03.000004")
        verify(findChild(row, "logPayload").readOnly)
        var levels = makeSpy(row, "levelPressed")
        mouseClick(findChild(row, "chip:warning"))
        compare(levels.count, 1)
        compare(levels.signalArguments[0][0], "warning")
    }
}
