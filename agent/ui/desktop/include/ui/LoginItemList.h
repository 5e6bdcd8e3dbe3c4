#pragma once
// LoginItemList: the user's login items as the desktop keeps them, one XDG autostart entry per
// program in the autostart folder ($XDG_CONFIG_HOME/autostart). The application's item is its
// entry "com.orvale.velt.agent.desktop"; an entry there that says Hidden=true counts as absent
// (that is how a desktop's settings switch an item off).
//
// One file per program: inserting an item that is there already writes the same file again, and
// removing it removes it wherever it was inserted from, so the item can always be switched off.
//
// With change notifications on, the folder and the entry are watched: every change (ours or
// another program's, a text editor's included) emits changed() once the file system reports it.
//
// Threading: the main thread.

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <memory>

namespace velt::ui {

class LoginItemList final : public QObject {
    Q_OBJECT

  public:
    // "com.orvale.velt.agent.desktop".
    static const QString& applicationEntryName();
    // The user's autostart folder.
    static QString sessionLoginFolder();

    // `folder`: the autostart folder (need not exist yet).
    explicit LoginItemList(QString folder);
    ~LoginItemList() override;

    const QString& folder() const { return folder_; }
    QString entryPath() const;

    // The application's item is there and not hidden.
    bool containsApplication() const;
    // Writes the item that starts `executable`; false (logged) when it cannot be written.
    bool insertApplication(const QString& executable);
    // Removes the item; true when none is left.
    bool removeApplication();

    bool notifyChanges() const { return watcher_ != nullptr; }
    void setNotifyChanges(bool notify);

  Q_SIGNALS:
    void changed();

  private:
    void rewatch();

    QString folder_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
};

// Writes the application's desktop entry to `path` (its folder made when missing), atomically:
// `exec` is the Exec key's value as it stands, `extraKeys` further lines of the main group. False
// (logged) when it cannot be written, and when `exec` holds a control character (a line feed
// would start a line of its own): the entry is then not written.
bool writeApplicationEntry(const QString& path, const QString& exec, const QString& extraKeys);

// `text` as one argument of the Exec key of a desktop entry, "%" doubled. Quoted only when it
// holds a reserved character (a space, a quote, "$" ...): the string in double quotes with its
// reserved characters escaped, then escaped again as a desktop-entry string. Unquoted otherwise,
// since simple launchers (xdg-open's own) take the first word as it stands.
QString desktopEntryExecArgument(const QString& text);

}  // namespace velt::ui
