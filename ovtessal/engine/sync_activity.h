// What a processor (or the engine, for a local deletion) did to one item, as the user sees it:
// a file sent or fetched, a folder made, an item moved or deleted on one side. Processors emit
// one record per change they applied; the console mode prints them. Built from values the
// handler already holds, so that reporting costs no database read.
#pragma once

#include <QMetaType>
#include <QString>

namespace ovtessal {

struct SyncActivity {
  enum class Kind {
    Uploaded,              // a file's content sent to the server
    Downloaded,            // a file's content fetched from the server
    FolderCreatedOnServer, // a local folder made on the server
    FolderCreatedLocally,  // a server folder made locally
    MovedOnServer,         // a local rename or move applied on the server
    MovedLocally,          // a server rename or move applied locally
    DeletedOnServer,       // a local deletion applied on the server
    DeletedLocally,        // a server deletion applied locally
    KeptOnServer,          // deleted locally; the server keeps it, no longer synchronized
    KeptLocally,           // deleted on the server while edited here: the edit goes back up
  };

  Kind kind = Kind::Uploaded;
  // The item's local path below the local root ("/" separated, with a leading "/").
  QString path;
  // For a move or rename: the path (or, for a server rename, the name) it had before.
  QString from;
  qint64 size = -1;
  bool folderish = false;
};

} // namespace ovtessal

Q_DECLARE_METATYPE(ovtessal::SyncActivity)
