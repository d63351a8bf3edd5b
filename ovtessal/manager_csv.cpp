// The CSV export of a Direct Transfer session, run off the main thread.
#include "ovtessal/manager.h"

#include "ovtessal/core/exceptions.h"
#include "ovtessal/core/workers.h"
#include "ovtessal/dao/engine_dao.h"
#include "ovtessal/session_csv.h"

#include <QFile>
#include <QLoggingCategory>

namespace ovtessal {

namespace {
Q_LOGGING_CATEGORY(lc, "ovtessal.manager.csv")
}

// True means the job was queued, not that a file exists. The engine, its database and the session
// are looked up on the calling thread, so an unknown one gives false at once; later failures are
// only logged by the job.
bool Manager::generate_csv(qint64 session_id, const QString &engine_uid) {
  EngineInterface *engine = this->engine(engine_uid);
  EngineDAO *dao = engine ? engine->dao() : nullptr;
  if (!dao)
    return false;
  const std::optional<Session> session = dao->sessions().get_session(session_id);
  if (!session)
    return false;
  if (!csv_pool_)
    csv_pool_ = std::make_unique<QThreadPool>();
  // The job runs after this call returns, so it takes its own copies of the home path and the
  // session; the database object is captured as a pointer and has to outlive the job.
  const QString home = home_;
  auto *runner = new Runner([dao, home, session = *session] {
    // Declared outside the try so that the handler can find the temporary file; still empty when
    // the completion date check throws.
    std::optional<SessionCsv> csv;
    try {
      if (session.completed_on.isEmpty())
        throw ValueError(QStringLiteral("The session %1 has no completion date").arg(session.uid));
      csv.emplace(home, session);
      csv->create_tmp();
      Q_EMIT dao->sessionUpdated(false);
      qCInfo(lc).noquote()
          << QString("Generating CSV file from Direct Transfer session %1.").arg(csv->output_file());
      // The items are read row by row as they are written: a large session is never held whole.
      csv->store_rows([&](const std::function<void()> &restart, const SessionCsv::RowVisitor &row) {
        dao->sessions().each_session_item_fields(session.uid, restart, row);
      });
    } catch (const std::exception &error) {
      qCWarning(lc).noquote() << "Asynchronous CSV generation error" << error.what();
      if (csv && QFile::exists(csv->tmp_file()))
        QFile::remove(csv->tmp_file());
    }
    // Placed after the handler, so it follows a failed export as well as a finished one.
    Q_EMIT dao->sessionUpdated(true);
  });
  runner->setAutoDelete(true);
  csv_pool_->start(runner);
  return true;
}

} // namespace ovtessal
