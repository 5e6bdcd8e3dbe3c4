/*
 * Writes a set of files into a new zip archive with minizip and replaces the target only once the
 * whole archive is complete. writeZipArchive creates a private .part file and points minizip's
 * file functions at that open descriptor through openCreated. Each file gets a unique entry name
 * from zipEntryNames and is streamed in by addFile, then the finished archive is renamed over the
 * target. Errors come back as a message; std::nullopt means success, and on failure the partial
 * file is removed.
 */
#include "dozakit/ZipArchive.h"

#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "plat/file_io.h"

namespace dozakit {

namespace {

// General-purpose flag bit 11: the entry's name is UTF-8.
constexpr uLong kUtf8NameFlag = 1U << 11;
// Files are copied 64 KiB at a time, so memory use does not grow with file size.
constexpr qint64 kChunk = 64 * 1024;

struct ZipCloser {
    // Closing writes the archive's central directory; failure paths rely on this deleter to do it.
    void operator()(void* zip) const { zipClose(static_cast<zipFile>(zip), nullptr); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

zip_fileinfo fileInfo(const QFileInfo& info) {
    zip_fileinfo zi{};
    const QDateTime modified = info.lastModified();
    const QDate date = modified.date();
    const QTime time = modified.time();
    zi.tmz_date.tm_year = static_cast<uInt>(date.year());
    // QDate months run 1 to 12 and tm_mon 0 to 11, so March is stored as 2.
    zi.tmz_date.tm_mon = static_cast<uInt>(date.month() - 1);
    zi.tmz_date.tm_mday = static_cast<uInt>(date.day());
    zi.tmz_date.tm_hour = static_cast<uInt>(time.hour());
    zi.tmz_date.tm_min = static_cast<uInt>(time.minute());
    zi.tmz_date.tm_sec = static_cast<uInt>(time.second());
    return zi;
}

// Returns nullopt once the entry is fully written, or a message naming the file on the first
// error.
std::optional<QString> addFile(zipFile zip, const QString& path, const QString& name) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("%1 could not be read: %2").arg(path, file.errorString());
    }
    const zip_fileinfo zi = fileInfo(QFileInfo(path));
    const QByteArray entry = name.toUtf8();
    // A negative window size gives raw deflate data with no zlib header, as zip entries need. The
    // last argument turns on zip64 for files of 4 GiB minus one byte or more; a 5 GB file gets 1.
    if (zipOpenNewFileInZip4_64(zip, entry.constData(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, 0, kUtf8NameFlag,
                                file.size() >= 0xffffffffLL ? 1 : 0) != ZIP_OK) {
        return QStringLiteral("%1 could not be added").arg(name);
    }
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(kChunk);
        // An empty chunk counts as a failure only when the file reports an error; otherwise the
        // loop simply checks atEnd again.
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError) {
            // The entry is closed before returning so the archive handle stays usable for its own
            // close.
            zipCloseFileInZip(zip);
            return QStringLiteral("%1 could not be read: %2").arg(path, file.errorString());
        }
        if (!chunk.isEmpty() &&
            zipWriteInFileInZip(zip, chunk.constData(), static_cast<unsigned>(chunk.size())) !=
                ZIP_OK) {
            zipCloseFileInZip(zip);
            return QStringLiteral("%1 could not be written").arg(name);
        }
    }
    // Closing the entry flushes its compressed data and records its CRC and sizes.
    if (zipCloseFileInZip(zip) != ZIP_OK) {
        return QStringLiteral("%1 could not be written").arg(name);
    }
    return std::nullopt;
}

// minizip's stdio functions over a file this code created itself: the "open" hands over that
// descriptor (passed as the opaque pointer) instead of opening a path, which would follow
// whatever link is at that path by then.
voidpf openCreated(voidpf opaque, const void* /*filename*/, int /*mode*/) {
    // The file name and mode are ignored; the descriptor comes from the UniqueFd passed as the
    // opaque pointer.
    auto* created = static_cast<plat::UniqueFd*>(opaque);
    FILE* stream = ::fdopen(created->get(), "wb");
    if (stream != nullptr) {
        // Ownership moves only when fdopen succeeds; otherwise the UniqueFd still closes the
        // descriptor itself.
        created->release();  // the stream closes it
    }
    return stream;
}

}  // namespace

// Gives each path its file name, suffixing later duplicates. Example: a/log.txt, b/log.txt and
// c/log.txt become log.txt, log-2.txt and log-3.txt; README becomes README-2, and .bashrc becomes
// .bashrc-2 because its base name is empty.
QStringList zipEntryNames(const QStringList& files) {
    QStringList names;
    QSet<QString> taken;
    for (const QString& path : files) {
        const QFileInfo info(path);
        QString name = info.fileName();
        const QString base = info.completeBaseName();
        const QString suffix = info.suffix();
        // Each candidate is rebuilt from the original name, so a real log-2.txt that was already
        // taken pushes the next log.txt to log-3.txt.
        for (int n = 2; taken.contains(name); ++n) {
            name = suffix.isEmpty() || base.isEmpty()
                       ? QStringLiteral("%1-%2").arg(info.fileName()).arg(n)
                       : QStringLiteral("%1-%2.%3").arg(base).arg(n).arg(suffix);
        }
        taken.insert(name);
        names.append(name);
    }
    return names;
}

std::optional<QString> writeZipArchive(const QString& path, const QStringList& files) {
    // Example: archive.zip is written first as archive.zip.part beside it.
    const QString partial = path + QStringLiteral(".part");
    const QByteArray partialName = QFile::encodeName(partial);
    // A leftover of an earlier attempt goes (a link is removed, not followed); the archive is a
    // new file of its owner's alone, so a link planted there after all fails the write.
    ::unlink(partialName.constData());
    // Mode 0600 makes the new file readable and writable by its owner only.
    plat::UniqueFd created = plat::createNewFile(partialName.toStdString(), S_IRUSR | S_IWUSR);
    if (!created) {
        return QStringLiteral("%1 could not be created: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    std::optional<QString> failure;
    {
        // Standard stdio functions, except that opening hands over the descriptor created above.
        zlib_filefunc64_def io{};
        fill_fopen64_filefunc(&io);
        io.zopen64_file = openCreated;
        io.opaque = &created;
        // The handle's destructor closes the archive on any early exit from this block, before the
        // file is unlinked or renamed.
        ZipHandle zip(zipOpen2_64(partialName.constData(), APPEND_STATUS_CREATE, nullptr, &io));
        if (!zip) {
            ::unlink(partialName.constData());
            return QStringLiteral("%1 could not be created").arg(path);
        }
        const QStringList names = zipEntryNames(files);
        // Stops at the first failing file; names[i] is the entry name for files[i].
        for (qsizetype i = 0; i < files.size() && !failure; ++i) {
            failure = addFile(static_cast<zipFile>(zip.get()), files[i], names[i]);
        }
        // Released first so the deleter does not close it again; closing explicitly lets the
        // result be checked.
        if (!failure && zipClose(static_cast<zipFile>(zip.release()), nullptr) != ZIP_OK) {
            failure = QStringLiteral("%1 could not be written").arg(path);
        }
    }
    // rename(2) replaces an existing archive in one step.
    if (!failure &&
        std::rename(partialName.constData(), QFile::encodeName(path).constData()) != 0) {
        failure = QStringLiteral("%1 could not be written: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    // Any failure, including a failed rename, leaves no partial file behind.
    if (failure) {
        ::unlink(partialName.constData());
    }
    return failure;
}

}  // namespace dozakit
