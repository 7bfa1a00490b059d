import QtQuick
import Lunvo

// A choice row over one enumeration field (member names); a dismissed dialog stores nothing
// unless `storesNothing` says that "nothing" is a value of its own (the agent's default).
OptionsRow {
    property string field: ""
    property bool storesNothing: false
    objectName: "field:" + field
    value: (CoreSettings.revision, CoreSettings.value(field))
    onChanged: function (option) {
        if (option === null && !storesNothing) return
        CoreSettings.set(field, option)
    }
}
