// A result shown under a form: what failed and what to do, or what succeeded. Plain text.
import QtQuick 2.15
import QtQuick.Controls 2.15

Label {
    property string kind: ""
    visible: text !== ""
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    color: kind === "error" ? errorContent : iconSuccess
    font.bold: true
    Accessible.role: Accessible.AlertMessage
}
