import QtQuick
import QtQuick.Controls
import QtTest
import Lunvo

// The tab row of the groups: a few short names fit (no more button, 16 px of right padding),
// many do not (the more button over the row's end, 32 px of padding, a press lists every
// group); a press on a tab makes it current and shows its page.
TestCase {
    id: test
    name: "ProxyTabs"
    width: 390
    height: 844
    when: windowShown
    visible: true

    Component {
        id: groupsComponent
        ListModel {
            property int currentIndex: 0
            function selectGroup(name) { return true }
            function setScrollOffset(group, offset) {}
            function restoreOffset(group, maxExtent) { return -1 }
        }
    }
    // A group's nodes as the group view reads them: none here.
    ListModel {
        id: noNodes
        property string cardType: "expand"
        property bool computed: false
    }
    QtObject {
        id: fakeScreen
        function proxies(name) { return noNodes }
    }
    Component { id: tabsComponent; ProxiesTabs { width: 390; height: 600; screen: fakeScreen } }

    function makeTabs(names) {
        var groups = createTemporaryObject(groupsComponent, test)
        for (var i = 0; i < names.length; ++i) groups.append({ name: names[i], current: i === 0 })
        var tabs = createTemporaryObject(tabsComponent, test, { groups: groups })
        waitForRendering(tabs)
        return tabs
    }

    function test_overflow_data() {
        var many = []
        for (var i = 0; i < 12; ++i) many.push("Streaming group " + i)
        return [
            { tag: "three_short_names", names: ["Proxy", "Media", "Games"], overflow: false, rightPadding: 16 },
            { tag: "many_names", names: many, overflow: true, rightPadding: 32 },
        ]
    }
    function test_overflow(data) {
        var tabs = makeTabs(data.names)
        var row = findChild(tabs, "tabRow")
        compare(tabs.overflow, data.overflow)
        compare(row.rightMargin, data.rightPadding)
        compare(row.leftMargin, 16)
        compare(findChild(tabs, "moreButton").visible, data.overflow)
        if (data.overflow) {
            mouseClick(findChild(tabs, "moreButton"))
            var list = findChild(tabs, "groupList")
            tryVerify(function () { return list !== null && list.visible && list.width > 0 }, 2000, "the group list opens")
        }
    }

    function test_press_on_a_tab_shows_its_page() {
        var tabs = makeTabs(["Proxy", "Media", "Games"])
        mouseClick(findChild(tabs, "tab_Games"))
        compare(tabs.groups.currentIndex, 2)
        tryVerify(function () { return findChild(tabs, "groupView_Games").visible })
        verify(!findChild(tabs, "groupView_Proxy").visible, "one page on screen")
    }
}
