// The text of a label in the current language; re-evaluated when the language changes.
import QtQuick 2.15

QtObject {
    function tr_label(key, values) {
        var suffix = (typeof tl !== "undefined" && tl) ? tl.tr : ""
        var text = (typeof application !== "undefined" && application && values !== undefined)
            ? application.translate(key, values.map(String)) : qsTr(key)
        return text + suffix
    }
}
