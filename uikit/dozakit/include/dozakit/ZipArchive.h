#pragma once
// Writing a ZIP archive from a list of files (minizip's zip API).
//
// Each file is stored under its own file name (its last path component), deflated at the default
// level, without a password, with its modification time; names are marked UTF-8. Two files of the
// same name would overwrite each other when extracted, so a later one gets "-2", "-3", ... before
// its extension ("diagnostics.log", "diagnostics-2.log"). An empty list gives an empty archive.
//
// The archive is written beside `path` first and renamed into place once whole: a failed write
// leaves no partial archive and an existing file at `path` as it was.
//
// Synchronous; any thread.

#include <QString>
#include <QStringList>
#include <optional>

namespace dozakit {

// The entry names the files get, in order (the rule above).
QStringList zipEntryNames(const QStringList& files);

// Writes the archive; nullopt when written, else why it was not (a file unreadable, the folder
// unwritable, the disk full).
[[nodiscard]] std::optional<QString> writeZipArchive(const QString& path, const QStringList& files);

}  // namespace dozakit
