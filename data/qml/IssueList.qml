// One list of the conflicts window: a title, the rows, and what to do with each.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

ColumnLayout {
    id: list
    property string titleKey
    property var rows: null
    property string kind   // "conflict", "error" or "ignored"
    property string engineUid
    readonly property bool hasApi: typeof api !== "undefined" && api !== null
    spacing: 4
    Tr { id: tr }
    Style { id: style }

    Label {
        text: tr.tr_label(list.titleKey) + " (" + (list.rows ? list.rows.count : 0) + ")"
        font.bold: true
        font.pointSize: style.title
    }
    Label {
        visible: !list.rows || list.rows.count === 0
        text: tr.tr_label("NO_ITEMS")
        color: secondaryText
    }
    Repeater {
        model: list.rows
        Frame {
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                ColumnLayout {
                    Layout.fillWidth: true
                    Label { text: name; textFormat: Text.PlainText; font.bold: true; elide: Text.ElideMiddle; Layout.fillWidth: true }
                    Label { text: local_parent_path; textFormat: Text.PlainText; color: secondaryText; elide: Text.ElideMiddle; Layout.fillWidth: true }
                    Label {
                        visible: list.kind === "error" && last_error_details !== ""
                        text: last_error_details
                        textFormat: Text.PlainText
                        color: errorContent
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                Button {
                    visible: list.kind === "conflict"
                    text: tr.tr_label("CONFLICT_USE_LOCAL")
                    onClicked: api.resolve_with_local(list.engineUid, id)
                }
                Button {
                    visible: list.kind === "conflict"
                    text: tr.tr_label("CONFLICT_USE_REMOTE")
                    onClicked: api.resolve_with_remote(list.engineUid, id)
                }
                Button {
                    visible: list.kind === "error"
                    text: tr.tr_label("RETRY")
                    onClicked: api.retry_pair(list.engineUid, id)
                }
            }
        }
    }
}
