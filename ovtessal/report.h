// The debug report: one ZIP archive with snapshots of the databases (stored secrets blanked), the
// log files and the memory log, for the user to hand to support.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace ovtessal {

class BaseDAO;
class Manager;

// The formatted, masked lines of the memory log: at most `lines` of the latest records. A record
// that cannot be formatted gives "Logging record error: <record>".
QStringList export_logs(int lines = 50000);

class Report {
public:
  // The databases the report copies, in this order: each is snapshotted under its own lock.
  struct Database {
    QString name; // the entry's name
    BaseDAO *dao = nullptr;
  };

  // `report_path` empty: "reports/report_<%y%m%d_%H%M%S>.zip" in the home folder.
  Report(Manager &manager, const QString &report_path = QString());
  Report(const QString &home, QList<Database> databases, const QString &report_path = QString());

  // Writes the archive under a temporary name (readable by the user only) and renames it when
  // complete. A database or log that cannot be read is logged and left out; an archive that
  // cannot be written throws OSError and leaves no file behind.
  void generate();
  QString get_path() const { return path_; }

private:
  QString home_;
  QList<Database> databases_;
  QString path_;
};

} // namespace ovtessal
