// Small file-system helpers of the local client: safe names, read-only masks, digests and the
// options it reads. They stand in for the application's shared utilities and options registry until
// those are available to this folder, and keep the same names and behaviour.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace ovtessal::local_detail {

// Called with the path before each block is read; may raise to abort.
using DigestCallback = std::function<void(const QString &path)>;

// Windows long-path marker; the path unchanged elsewhere.
QString safe_long_path(const QString &path);

// Replaces the characters the platform or the server forbids ("/", "\", "|" and NUL here) by
// `replacement`. Never answers "", "." or "..": those become the replacement repeated.
QString safe_filename(const QString &name, const QString &replacement = QStringLiteral("-"));

// Lower-case hexadecimal digest of a file read in 1 MiB blocks, or "TO_COMPUTE" when the file cannot
// be read. Raises UnknownDigest for an unknown algorithm; errors raised by the callback go through.
QString compute_digest(const QString &path, const QString &algorithm, const DigestCallback &callback = {});

// Permission bits: read-only is owner and group read (+ execute for folders); writable adds write.
void set_path_readonly(const QString &path);
void unset_path_readonly(const QString &path);
// Bit 1: the path was made writable; bit 2: its parent was.
int unlock_path(const QString &path, bool unlock_parent = true);
void lock_path(const QString &path, int mask);

// Options read by the local client.
QStringList ignored_prefixes();
QStringList ignored_suffixes();
QString ovtessal_home();

// Replaces the options above (tests and callers that do not run the options registry).
void set_local_options(const QStringList &prefixes, const QStringList &suffixes, const QString &home);

} // namespace ovtessal::local_detail
