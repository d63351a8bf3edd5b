// The application's error kinds. Errors that generic handlers must catch as bad values or
// as failed file and process operations derive from ValueError and OSError instead of
// TessalError.
#pragma once

#include "orvane/mimetype.h"

#include <QString>
#include <stdexcept>
#include <string>

namespace ovtessal {

// Bad argument values.
class ValueError : public std::invalid_argument {
public:
  explicit ValueError(const QString &message) : std::invalid_argument(message.toStdString()) {}
  QString message() const { return QString::fromStdString(what()); }
};

// Failed file or process operations; carries the system error code when there is one.
class OSError : public std::runtime_error {
public:
  explicit OSError(const QString &message, int error_code = 0)
      : std::runtime_error(message.toStdString()), errno_(error_code) {}
  int error_code() const { return errno_; }
  QString message() const { return QString::fromStdString(what()); }

private:
  int errno_;
};

// Root of the application's errors.
class TessalError : public std::runtime_error {
public:
  explicit TessalError(const QString &message = QString()) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromStdString(what()); }
};

class AddonForbiddenError : public TessalError {
public:
  AddonForbiddenError() : TessalError("The synchronization add-on is not allowed for this user") {}
};

class AddonNotInstalledError : public TessalError {
public:
  AddonNotInstalledError() : TessalError("The synchronization add-on is not installed") {}
};

class DocumentAlreadyLocked : public TessalError {
public:
  explicit DocumentAlreadyLocked(const QString &user)
      : TessalError(QString("Document already locked by '%1'").arg(user)), username(user) {}
  QString username;
};

class DuplicationDisabledError : public ValueError {
public:
  explicit DuplicationDisabledError(const QString &message = "De-duplication is disabled")
      : ValueError(message) {}
};

class EngineInitError : public TessalError {
public:
  explicit EngineInitError(const QString &engine_name)
      : TessalError(QString("Engine initialization error for %1").arg(engine_name)), engine(engine_name) {}
  QString engine;
};

class EngineTypeMissing : public TessalError {
public:
  EngineTypeMissing() : TessalError("The engine type of this account no longer exists") {}
};

class FolderAlreadyUsed : public TessalError {
public:
  explicit FolderAlreadyUsed(const QString &message = "The local folder is already used by another account")
      : TessalError(message) {}
};

class InvalidSSLCertificate : public TessalError {
public:
  InvalidSSLCertificate()
      : TessalError(
            "Invalid SSL certificate. Use 'ca-bundle' (or 'ssl-no-verify') option to tune SSL behavior.") {}
};

class MissingClientSSLCertificate : public TessalError {
public:
  MissingClientSSLCertificate()
      : TessalError("No client-side SSL certificate. Use 'cert-file' and 'cert-key-file'.") {}
};

class MissingXattrSupport : public TessalError {
public:
  explicit MissingXattrSupport(const QString &p)
      : TessalError(
            QString("'%1' is located on a filesystem that does not support extended attributes.").arg(p)),
        path(p) {}
  QString path;
};

class EncryptedSSLCertificateKey : public TessalError {
public:
  EncryptedSSLCertificateKey()
      : TessalError("Client-side SSL certificate key is encrypted. Please use an unencrypted key with "
                    "'cert-key-file'.") {}
};

class NoAssociatedSoftware : public OSError {
public:
  // The mime type is guessed from the file name.
  explicit NoAssociatedSoftware(const QString &file_name)
      : NoAssociatedSoftware(file_name, orvane::guess_mimetype(file_name)) {}
  NoAssociatedSoftware(const QString &file_name, const QString &mime_type)
      : OSError(QString("There is currently no associated software to open the file %1. Please install an "
                        "appropriate software that can handle files with the mimetype '%2' and retry.")
                    .arg(file_name, mime_type)),
        filename(file_name), mimetype(mime_type) {}
  QString filename;
  QString mimetype;
};

class NotFound : public OSError {
public:
  explicit NotFound(const QString &message = "Not found") : OSError(message) {}
};

class ParentNotSynced : public ValueError {
public:
  ParentNotSynced(const QString &path, const QString &parent_path)
      : ValueError(
            QString("Parent folder of '%1', '%2' is not bound to a remote folder").arg(path, parent_path)),
        local_path(path), local_parent_path(parent_path) {}
  QString local_path;
  QString local_parent_path;
};

class PairInterrupt : public TessalError {
public:
  PairInterrupt() : TessalError("Processing of the pair was interrupted") {}
};

class RootAlreadyBindWithDifferentAccount : public TessalError {
public:
  RootAlreadyBindWithDifferentAccount(const QString &user, const QString &server_url)
      : TessalError(
            QString("The local folder is already bound to the account '%1' on %2").arg(user, server_url)),
        username(user), url(server_url) {}
  QString username;
  QString url;
};

class ScrollDescendantsError : public TessalError {
public:
  explicit ScrollDescendantsError(const QString &answer)
      : TessalError(QString("ScrollDescendants returned a bad value: %1").arg(answer)), response(answer) {}
  QString response;
};

class StartupPageConnectionError : public TessalError {
public:
  StartupPageConnectionError() : TessalError("The server's login page cannot be reached") {}
};

class TransferCancelled : public TessalError {
public:
  explicit TransferCancelled(qint64 id)
      : TessalError(QString("Transfer %1 was cancelled").arg(id)), transfer_id(id) {}
  qint64 transfer_id;
};

class TransferPaused : public TessalError {
public:
  explicit TransferPaused(qint64 id)
      : TessalError(QString("Transfer %1 was paused").arg(id)), transfer_id(id) {}
  qint64 transfer_id;
};

class DownloadPaused : public TransferPaused {
public:
  using TransferPaused::TransferPaused;
};

class UploadPaused : public TransferPaused {
public:
  using TransferPaused::TransferPaused;
};

class UploadCancelled : public TransferCancelled {
public:
  using TransferCancelled::TransferCancelled;
};

// The file changed while its bytes were being sent: nothing was linked, the bytes sent so far
// are dropped.
class FileChangedDuringUpload : public TessalError {
public:
  explicit FileChangedDuringUpload(const QString &file)
      : TessalError(QString("%1 changed while it was sent").arg(file)), path(file) {}
  QString path;
};

class UnknownDigest : public ValueError {
public:
  explicit UnknownDigest(const QString &value)
      : ValueError(QString("Unknown digest '%1'").arg(value)), digest(value) {}
  QString digest;
};

class UnknownPairState : public ValueError {
public:
  UnknownPairState(const QString &local, const QString &remote)
      : ValueError(QString("Unknown pair state for '%1' and '%2'").arg(local, remote)), local_state(local),
        remote_state(remote) {}
  QString local_state;
  QString remote_state;
};

class ThreadInterrupt : public TessalError {
public:
  ThreadInterrupt() : TessalError("The worker was told to stop") {}
};

// An account bound a second time: the server gives one token per user and device, so two
// bindings of one user on one server would share it and unbinding either would revoke both.
class AccountAlreadyBound : public TessalError {
public:
  AccountAlreadyBound(const QString &user, const QString &server_url, const QString &folder)
      : TessalError(QString("The account '%1' on %2 is already bound to the folder %3")
                        .arg(user, server_url, folder)),
        username(user), url(server_url), local_folder(folder) {}
  QString username;
  QString url;
  QString local_folder;
};

// A local folder that cannot hold an account: a file, a folder whose parent is missing, one that
// cannot be written or belongs to another user.
class LocalFolderUnusable : public ValueError {
public:
  LocalFolderUnusable(const QString &folder, const QString &reason) : ValueError(reason), path(folder) {}
  QString path;
};

// A mistake the user can put right (a refused password, a folder in use, a mistyped command):
// the command line prints the message, one line that says what is wrong and what to do, and
// ends with the exit code, without the fatal-error report or a crash marker.
class UserError : public TessalError {
public:
  explicit UserError(const QString &message, int exit_code = 1)
      : TessalError(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

private:
  int exit_code_;
};

} // namespace ovtessal
