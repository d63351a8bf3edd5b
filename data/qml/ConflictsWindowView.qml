// Conflicts, errors and ignored files of one account.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import CustomWindow 1.0

CustomWindow {
    id: win
    title: tr.tr_label("CONFLICTS_AND_ERRORS") + " - " + APP_NAME
    width: 600
    height: 640
    minimumWidth: 550
    minimumHeight: 600
    color: uiBackground

    property string engineUid: ""
    signal changed(var uid)
    signal setEngine(var uid)
    onSetEngine: { engineUid = uid; changed(uid) }

    Tr { id: tr }
    Style { id: style }
    Shortcut { sequence: "Ctrl+W"; onActivated: win.close() }

    ScrollView {
        id: scroll
        anchors.fill: parent
        anchors.margins: style.margin
        clip: true
        ColumnLayout {
            width: scroll.availableWidth
            spacing: style.margin
            IssueList {
                Layout.fillWidth: true
                titleKey: "CONFLICTS"
                kind: "conflict"
                engineUid: win.engineUid
                rows: typeof ConflictsModel !== "undefined" ? ConflictsModel : null
            }
            IssueList {
                Layout.fillWidth: true
                titleKey: "ERRORS"
                kind: "error"
                engineUid: win.engineUid
                rows: typeof ErrorsModel !== "undefined" ? ErrorsModel : null
            }
            IssueList {
                Layout.fillWidth: true
                titleKey: "IGNOREDS"
                kind: "ignored"
                engineUid: win.engineUid
                rows: typeof IgnoredsModel !== "undefined" ? IgnoredsModel : null
            }
        }
    }
}
