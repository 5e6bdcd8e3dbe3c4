#include "ui/LoginItemList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>
#include <algorithm>

#include "velt/Logger.h"

namespace velt::ui {

namespace {

// Hidden=true in the entry's main group.
bool isHidden(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    QTextStream in(&file);
    bool inMainGroup = false;
    // Entries are small; a bound keeps a runaway file from holding the main thread.
    for (int lines = 0; !in.atEnd() && lines < 10000; ++lines) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
        } else if (inMainGroup && line.startsWith(QLatin1String("Hidden"))) {
            const QString rest = line.mid(6).trimmed();
            if (rest.startsWith('=') && rest.mid(1).trimmed() == QLatin1String("true")) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

const QString& LoginItemList::applicationEntryName() {
    static const QString name = QStringLiteral("com.orvale.velt.agent.desktop");
    return name;
}

QString LoginItemList::sessionLoginFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart");
}

LoginItemList::LoginItemList(QString folder) : folder_(std::move(folder)) {}

LoginItemList::~LoginItemList() = default;

QString LoginItemList::entryPath() const {
    return folder_ + '/' + applicationEntryName();
}

bool LoginItemList::containsApplication() const {
    const QString path = entryPath();
    return QFileInfo(path).isFile() && !isHidden(path);
}

bool LoginItemList::insertApplication(const QString& executable) {
    if (!writeApplicationEntry(entryPath(), desktopEntryExecArgument(executable),
                               QStringLiteral("X-GNOME-Autostart-enabled=true\n"))) {
        return false;
    }
    rewatch();
    return true;
}

bool LoginItemList::removeApplication() {
    QFile::remove(entryPath());
    return !QFileInfo::exists(entryPath());
}

void LoginItemList::setNotifyChanges(bool notify) {
    if (notify == notifyChanges()) {
        return;
    }
    if (!notify) {
        watcher_.reset();
        return;
    }
    watcher_ = std::make_unique<QFileSystemWatcher>();
    const auto changedPath = [this] {
        rewatch();
        Q_EMIT changed();
    };
    connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, this, changedPath);
    connect(watcher_.get(), &QFileSystemWatcher::fileChanged, this, changedPath);
    rewatch();
}

// The folder, or until it exists its nearest existing ancestor; the entry itself for edits in
// place. A path that comes into being is added at the next change of its parent.
void LoginItemList::rewatch() {
    if (!watcher_) {
        return;
    }
    QStringList wanted;
    if (QFileInfo(folder_).isDir()) {
        wanted << folder_;
        if (QFileInfo::exists(entryPath())) {
            wanted << entryPath();
        }
    } else {
        QDir ancestor(QFileInfo(folder_).absolutePath());
        // Bounded by the path's depth.
        while (!ancestor.exists() && !ancestor.isRoot() && ancestor.cdUp()) {
        }
        if (ancestor.exists()) {
            wanted << ancestor.absolutePath();
        }
    }
    QStringList watched = watcher_->directories() + watcher_->files();
    for (const QString& path : watched) {
        if (!wanted.contains(path)) {
            watcher_->removePath(path);
        }
    }
    for (const QString& path : wanted) {
        if (!watched.contains(path)) {
            watcher_->addPath(path);
        }
    }
}

bool writeApplicationEntry(const QString& path, const QString& exec, const QString& extraKeys) {
    // An entry's value is one line: a line feed in it would start a line (another Exec key) of
    // the text's choosing, and no escape carries the other control characters.
    if (std::any_of(exec.begin(), exec.end(),
                    [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; })) {
        Logger::shared().error("the application's path holds a control character: {} not written",
                               path.toStdString());
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        Logger::shared().warning("cannot make the folder of {}", path.toStdString());
        return false;
    }
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Quillon\nExec=%1\n"
                                  "Icon=com.orvale.velt.agent\nTerminal=false\nNoDisplay=true\n")
                       .arg(exec)
                       .toUtf8());
        file.write(extraKeys.toUtf8());
    }
    if (!file.commit()) {
        Logger::shared().warning("cannot write {}", path.toStdString());
        return false;
    }
    return true;
}

QString desktopEntryExecArgument(const QString& text) {
    static const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    const bool plain = !text.isEmpty() && std::none_of(text.begin(), text.end(), [](QChar c) {
        return kReserved.contains(c);
    });
    if (plain) {
        return QString(text).replace('%', QLatin1String("%%"));
    }
    QString quoted;
    for (const QChar c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    // The key's value is a string first: each backslash is written twice, "%" is a field code.
    quoted.replace('\\', QLatin1String("\\\\")).replace('%', QLatin1String("%%"));
    return '"' + quoted + '"';
}

}  // namespace velt::ui
