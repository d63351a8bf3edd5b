// Readable failure messages for the Qt values compared in these tests.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <ostream>

// Google Test finds PrintTo through argument-dependent lookup, so these overloads have to sit in
// the namespace of the Qt types themselves, which the macro opens when Qt was built inside a
// namespace.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &value, std::ostream *os) {
  *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QByteArray &value, std::ostream *os) {
  *os << '"' << value.toStdString() << '"';
}
inline void PrintTo(const QStringList &value, std::ostream *os) {
  *os << '[' << value.join(QStringLiteral(", ")).toStdString() << ']';
}
inline void PrintTo(const QVariant &value, std::ostream *os) {
  *os << value.typeName() << '(' << value.toString().toStdString() << ')';
}
QT_END_NAMESPACE
