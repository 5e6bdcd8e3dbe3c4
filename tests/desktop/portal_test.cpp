// The hot key in a Wayland session: a shortcut of the desktop portal's global shortcuts, here a
// portal of the test's own on the private bus that answers as the desktop's does and sends the
// activation a person's key press would.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_environment.h"
#include "plat/user_defaults.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "ui/DesktopEntryPoints.h"
#include "ui/KeyTable.h"
#include "velt/settings_table.h"

namespace {

using desktoptest::serveUntil;
using velt::ui::DesktopEntryPoints;
namespace keys = velt::ui::keys;

// The bus name, object path and interface that the fake portal registers and emits its signals
// under.
constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// Stands in for the desktop portal on the private bus, with a named connection of its own. As a
// virtual object it receives every call under the portal path, including calls addressed to
// request and session subpaths.
class FakePortal final : public QDBusVirtualObject {
  public:
    // One shortcut taken from a BindShortcuts call: the session's object path, the shortcut id and
    // its preferred trigger.
    struct Binding {
        std::string session;
        std::string id;
        std::string trigger;
    };

    // A separate named connection makes the portal a different bus client from the application, so
    // calls between them travel over the bus. SubPath registration lets Close calls on session
    // paths reach `handleMessage`.
    FakePortal() : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kName)) {
        connection_.registerVirtualObject(kPortalPath, this, QDBusConnection::SubPath);
        connection_.interface()->registerService(kPortalService);
    }
    // Teardown runs in the reverse order of construction: first the name, then the object, then
    // the named connection.
    ~FakePortal() override {
        connection_.interface()->unregisterService(kPortalService);
        connection_.unregisterObject(kPortalPath, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(kName);
    }

    QString introspect(const QString&) const override { return {}; }

    // The caller's unique name becomes a path element. For example, ":1.42" loses its colon and
    // its dots are replaced, giving "1_42", which is used in the request and session paths.
    bool handleMessage(const QDBusMessage& call, const QDBusConnection& connection) override {
        const QString member = call.member();
        QString sender = call.service().mid(1);
        sender.replace('.', '_');
        if (member == "Get") {
            // Every property Get is answered with the unsigned value 1, whichever property was
            // asked for.
            connection.send(call.createReply(QVariant::fromValue(QDBusVariant(1u))));
        } else if (member == "CreateSession") {
            const QVariantMap options = qdbus_cast<QVariantMap>(call.arguments().at(0));
            const QString request = requestPath(sender, options);
            const QString session = "/org/freedesktop/portal/desktop/session/" + sender + "/" +
                                    options.value("session_handle_token").toString();
            // The reply carries the request path and is sent before the Response signal on that
            // path.
            connection.send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            respond(connection, call.service(), request,
                    {{"session_handle", QVariant::fromValue(QDBusObjectPath(session))}});
        } else if (member == "BindShortcuts") {
            // Argument 0 is the session, 1 is an array of (id, options) structures, and 3 holds
            // the options with the handle token; argument 2 is not read.
            const QString session = call.arguments().at(0).value<QDBusObjectPath>().path();
            const QDBusArgument list = call.arguments().at(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap options;
                list.beginStructure();
                list >> id >> options;
                list.endStructure();
                // The lock is taken for each binding because the test thread reads `bindings()`
                // concurrently from another thread.
                const std::lock_guard lock(mutex_);
                bindings_.push_back({session.toStdString(), id.toStdString(),
                                     options.value("preferred_trigger").toString().toStdString()});
            }
            list.endArray();
            const QString request =
                requestPath(sender, qdbus_cast<QVariantMap>(call.arguments().at(3)));
            connection.send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            respond(connection, call.service(), request, {});
        } else if (member == "Close") {
            const std::lock_guard lock(mutex_);
            // Records the path of each closed session, so a test can check that a replaced session
            // was closed.
            closed_.push_back(call.path().toStdString());
            connection.send(call.createReply());
        }
        // Every message counts as handled, including members the fake does not know, which get no
        // reply.
        return true;
    }

    // What the desktop sends when the person presses the shortcut.
    void activate(const std::string& session, const std::string& id) {
        QDBusMessage signal =
            QDBusMessage::createSignal(kPortalPath, kShortcuts, QStringLiteral("Activated"));
        signal << QVariant::fromValue(QDBusObjectPath(QString::fromStdString(session)))
               << QString::fromStdString(id) << qulonglong(0) << QVariantMap();
        connection_.send(signal);
    }

    std::vector<Binding> bindings() const {
        const std::lock_guard lock(mutex_);
        return bindings_;
    }
    std::vector<std::string> closed() const {
        const std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    static constexpr const char* kName = "fake-portal";

    static QString requestPath(const QString& sender, const QVariantMap& options) {
        return "/org/freedesktop/portal/desktop/request/" + sender + "/" +
               options.value("handle_token").toString();
    }
    // A targeted signal sent to the caller on the request path: response code 0 followed by the
    // results map.
    static void respond(const QDBusConnection& connection, const QString& to,
                        const QString& request, const QVariantMap& results) {
        QDBusMessage response = QDBusMessage::createTargetedSignal(
            to, request, QStringLiteral("org.freedesktop.portal.Request"),
            QStringLiteral("Response"));
        response << 0u << results;
        connection.send(response);
    }

    QDBusConnection connection_;
    // Mutable so that the const accessors can lock it while copying the recorded vectors.
    mutable std::mutex mutex_;
    std::vector<Binding> bindings_;
    std::vector<std::string> closed_;
};

// The portal answers from a thread of its own, as the desktop's answers from its own process
// (the application may wait for its answer on the main thread).
class PortalThread {
  public:
    // The portal is built inside the portal thread through `context_`, so its connection belongs
    // to that thread. The blocking call returns only after the portal has registered its service.
    PortalThread() {
        thread_.start();
        QMetaObject::invokeMethod(
            &context_, [this] { portal_ = std::make_unique<FakePortal>(); },
            Qt::BlockingQueuedConnection);
    }
    // The portal is destroyed on its own thread before that thread stops; quitting first would
    // leave the queued reset unable to run.
    ~PortalThread() {
        QMetaObject::invokeMethod(
            &context_, [this] { portal_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    FakePortal& operator*() { return *portal_; }
    FakePortal* operator->() { return portal_.get(); }

  private:
    QThread thread_;
    QObject context_;
    // Member initialisers run in declaration order, so `context_` is moved to the not yet started
    // `thread_` before the constructor body posts work to it.
    bool moved_ = (context_.moveToThread(&thread_), true);
    std::unique_ptr<FakePortal> portal_;
};

// `wayland_` is declared before `desktop_`, so WAYLAND_DISPLAY is set before SetUp builds the
// entry points and stays set until the fixture ends.
class PortalHotKey : public ::testing::Test {
  protected:
    void SetUp() override {
        defaults_.registerDefaults({{velt::kDefaultEnableHotKey, plat::Value(true)},
                                    {velt::kDefaultHotKey, plat::Value(keys::kDefaultHotKey)}});
        DesktopEntryPoints::Options options;
        options.defaults = &defaults_;
        // The connection state is derived from the parity of the toggle count: 0 toggles means
        // off, 1 means on, 2 means off again.
        options.veltEnabled = [this] { return toggles_ % 2 == 1; };
        options.setVeltEnabled = [this](bool) { ++toggles_; };
        options.hasCredentials = [] { return true; };
        options.bringPreferencesToFrontWithItem = [](const std::string&) {};
        options.autostartFolder = QString::fromStdString(folder_.path() + "/autostart");
        desktop_ = std::make_unique<DesktopEntryPoints>(std::move(options));
    }

    testsupport::TempDir folder_{"quillon-portal"};
    testsupport::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::string("wayland-quillon-test")};
    plat::UserDefaults defaults_{folder_.path() + "/defaults.json"};
    std::unique_ptr<DesktopEntryPoints> desktop_;
    int toggles_ = 0;
};

TEST_F(PortalHotKey, IsTheDesktopsShortcutAndFollowsANewCombination) {
    PortalThread portal;
    desktop_->initHotKey();
    EXPECT_EQ(desktop_->registeredHotKey(), keys::kDefaultHotKey);
    // The binding arrives asynchronously from the portal thread, so the test waits for it instead
    // of reading it at once.
    ASSERT_TRUE(serveUntil([&] { return portal->bindings().size() == 1; }));
    const FakePortal::Binding first = portal->bindings()[0];
    EXPECT_EQ(first.id, "toggle-connection");
    EXPECT_EQ(first.trigger, "CTRL+ALT+SHIFT+c");

    // The activation for an unknown id is sent first on the same connection; signals from one
    // connection arrive in order, so `toggles_ == 1` shows it was ignored.
    portal->activate(first.session, "another-shortcut");
    portal->activate(first.session, "toggle-connection");
    ASSERT_TRUE(serveUntil([&] { return toggles_ == 1; }));

    desktop_->setToggleHotKey(keys::makeHotKey(122, keys::kControlMask));  // Super+F1
    ASSERT_TRUE(serveUntil([&] { return portal->bindings().size() == 2; }));
    const FakePortal::Binding second = portal->bindings()[1];
    EXPECT_EQ(second.trigger, "LOGO+F1");
    EXPECT_NE(second.session, first.session);
    // A new combination opens a fresh session and closes the old one, instead of rebinding inside
    // the old session.
    EXPECT_TRUE(serveUntil([&] { return portal->closed() == std::vector{first.session}; }));
    // The old session's shortcut is no longer ours.
    portal->activate(first.session, "toggle-connection");
    portal->activate(second.session, "toggle-connection");
    ASSERT_TRUE(serveUntil([&] { return toggles_ == 2; }));
    EXPECT_EQ(toggles_, 2);
}

// No PortalThread is created, so nothing owns the portal name on the bus; `initHotKey` must return
// and report no registration.
TEST_F(PortalHotKey, WithoutThePortalNothingIsRegistered) {
    desktop_->initHotKey();
    EXPECT_EQ(desktop_->registeredHotKey(), std::nullopt);
}

}  // namespace
