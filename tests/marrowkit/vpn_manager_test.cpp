// MarrowKit's VPN manager over a state folder of the test's own: options that keep their kind
// across a restart, a damaged file, the log levels, clearing the logs, and the status callbacks.

#include "marrowkit/VPNAPIManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>

#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace {

using marrowkit::VPNAPIManager;

class VPNManagerTest : public ::testing::Test {
  protected:
    // ScopedEnv points VELT_ROOT at the temporary root. center_ is handed to every manager opened,
    // so observers registered on it hear each of them.
    VPNManagerTest() : root_("marrowkit-test"), veltRoot_("VELT_ROOT", root_.path()) {}

    // Each call builds a new manager over the same state folder, so opening again is how a restart
    // is simulated. An empty helper string gives a manager without a helper.
    std::unique_ptr<VPNAPIManager> open(
        const QString& helper = QStringLiteral("com.example.helper")) {
        return std::make_unique<VPNAPIManager>(VPNAPIManager::Settings{state(), helper, &center_});
    }
    QString state() const { return QString::fromStdString(root_ / "state"); }
    QString helperFolder() const {
        return marrowkit::helperDiagnosticsDirectory(QStringLiteral("com.example.helper"));
    }
    // A missing file reads as empty bytes, so "absent" and "emptied" look the same to the checks
    // that use this.
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Parent folders are created first. Truncate replaces any earlier content entirely.
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    QString appLog() const { return state() + QStringLiteral("/Logs/VPNManager.log"); }

    testsupport::TempDir root_;
    testsupport::ScopedEnv veltRoot_;
    marrowkit::VPNStatusCenter center_;
};

// Each case names the kind the value must come back with. A plain int 1 comes back as LongLong, an
// empty list stays a QStringList, and zero keeps its kind.
TEST_F(VPNManagerTest, OptionsKeepTheirKindAcrossARestart) {
    struct Case {
        const char* key;
        QVariant value;
        QMetaType::Type kind;
    };
    const std::vector<Case> cases = {
        {"bool", true, QMetaType::Bool},
        {"int", 1, QMetaType::LongLong},
        {"int64", qint64{1} << 40, QMetaType::LongLong},
        {"zero", qint64{0}, QMetaType::LongLong},
        {"text", QStringLiteral("Caf\u00e9"), QMetaType::QString},
        {"names", QStringList{QStringLiteral("Home"), QStringLiteral("Office")},
         QMetaType::QStringList},
        {"no names", QStringList{}, QMetaType::QStringList},
        {"fraction", 0.25, QMetaType::Double},
    };
    {
        auto manager = open();
        for (const Case& c : cases) {
            // The value comes first and the key second in this call.
            manager->vpnConfiguration().setOption(c.value, QString::fromLatin1(c.key));
            // Read back at once as it will be read after a restart.
            EXPECT_EQ(
                manager->vpnConfiguration().getOptionForKey(QString::fromLatin1(c.key)).typeId(),
                c.kind)
                << c.key;
        }
        // These settings, like the options, must survive the manager being destroyed at the end of
        // this block.
        manager->vpnConfiguration().setSelectedProtocol(4);
        manager->setLogLevel(30);
        manager->installHelperAndConnectOnInstall(true);
    }
    auto manager = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const QVariant value =
            manager->vpnConfiguration().getOptionForKey(QString::fromLatin1(c.key));
        EXPECT_EQ(value.typeId(), c.kind);
        // Values are compared through their text and list forms. These agree for "int" even though
        // the kind stored differs from the kind read back.
        EXPECT_EQ(value.toString(), c.value.toString());
        EXPECT_EQ(value.toStringList(), c.value.toStringList());
    }
    EXPECT_EQ(manager->vpnConfiguration().selectedProtocol(), 4U);
    EXPECT_EQ(manager->logLevel(), 30);
    // Connecting through installHelperAndConnectOnInstall(true) is remembered across the restart,
    // together with the helper being installed.
    EXPECT_TRUE(manager->isConnectedToVPN());
    EXPECT_TRUE(manager->isHelperInstalled());
    EXPECT_FALSE(
        manager->vpnConfiguration().getOptionForKey(QStringLiteral("never set")).isValid());

    // An invalid value removes the option.
    manager->vpnConfiguration().setOption(QVariant(), QStringLiteral("bool"));
    // The removal is written out, since a freshly opened manager no longer finds the option.
    EXPECT_FALSE(open()->vpnConfiguration().getOptionForKey(QStringLiteral("bool")).isValid());
}

TEST_F(VPNManagerTest, ADamagedConfigurationReadsAsDefaultsUntilReplaced) {
    // The JSON breaks off mid-value, so the file cannot be parsed.
    write(state() + QStringLiteral("/Configuration.json"),
          "{\"Options\": {\"OnDemandEnabled\": tr");
    auto manager = open();
    // The unreadable file yields defaults: level 10, protocol 3 and not connected. The problem is
    // still written to the application log.
    EXPECT_EQ(manager->logLevel(), 10);
    EXPECT_EQ(manager->vpnConfiguration().selectedProtocol(), 3U);
    EXPECT_FALSE(manager->isConnectedToVPN());
    EXPECT_TRUE(read(appLog()).contains("Configuration unreadable"));

    // The first change rewrites the whole file, so the next manager reads it without error.
    manager->vpnConfiguration().setOption(true, QStringLiteral("OnDemandEnabled"));
    EXPECT_EQ(open()->vpnConfiguration().getOptionForKey(QStringLiteral("OnDemandEnabled")),
              QVariant(true));
}

TEST_F(VPNManagerTest, TheLevelDecidesWhatIsLogged) {
    auto manager = open();
    // logFile() stays empty until something is actually written.
    EXPECT_FALSE(manager->logFile()) << "no log before anything is logged";

    // At level 0, connecting and changing options write nothing and do not even create the
    // helper's folder.
    manager->setLogLevel(0);
    manager->installHelperAndConnectOnInstall(true);
    manager->vpnConfiguration().setOption(true, QStringLiteral("A"));
    EXPECT_FALSE(manager->logFile());
    EXPECT_FALSE(QDir(helperFolder()).exists());

    // At level 10, a disconnect is logged both in the application log and in one helper file named
    // "diagnostics-…", but option changes are not.
    manager->setLogLevel(10);
    manager->disconnect();
    manager->vpnConfiguration().setOption(true, QStringLiteral("B"));
    ASSERT_TRUE(manager->logFile());
    EXPECT_EQ(*manager->logFile(), appLog());
    QByteArray log = read(appLog());
    EXPECT_TRUE(log.contains("Log level set to 10"));
    EXPECT_TRUE(log.contains("Disconnected"));
    EXPECT_FALSE(log.contains("Option B"));
    const QStringList helperFiles = QDir(helperFolder()).entryList(QDir::Files);
    ASSERT_EQ(helperFiles.size(), 1);
    EXPECT_TRUE(helperFiles.first().startsWith(QStringLiteral("diagnostics-")));
    EXPECT_TRUE(
        read(helperFolder() + QLatin1Char('/') + helperFiles.first()).contains("Tunnel down"));

    manager->setLogLevel(30);
    // At level 30, option changes are logged, with the value written as shown in the check below.
    manager->vpnConfiguration().setOption(QStringList{QStringLiteral("Home")}, QStringLiteral("C"));
    EXPECT_TRUE(read(appLog()).contains("Option C set to [[\"Home\"]]"));
}

// Clearing empties files rather than deleting them. The listing includes hidden files, so the
// dot-file must also come back empty.
TEST_F(VPNManagerTest, ClearingEmptiesTheLogAndEveryHelperFile) {
    auto manager = open();
    manager->installHelperAndConnectOnInstall(true);
    write(helperFolder() + QStringLiteral("/diagnostics-2026-01-01.log"), "old\n");
    write(helperFolder() + QStringLiteral("/.hidden"), "hidden\n");
    ASSERT_FALSE(read(appLog()).isEmpty());

    manager->clearLogs();
    EXPECT_EQ(read(appLog()), QByteArray());
    for (const QString& name : QDir(helperFolder()).entryList(QDir::Files | QDir::Hidden)) {
        EXPECT_EQ(read(helperFolder() + QLatin1Char('/') + name), QByteArray())
            << name.toStdString();
    }
    // The log stays (empty) and is written again afterwards.
    ASSERT_TRUE(manager->logFile());
    manager->disconnect();
    EXPECT_TRUE(read(appLog()).contains("Disconnected"));

    // Without a helper only the application's log is cleared.
    auto noHelper = open(QString());
    write(helperFolder() + QStringLiteral("/kept.log"), "kept\n");
    noHelper->clearLogs();
    EXPECT_EQ(read(helperFolder() + QStringLiteral("/kept.log")), QByteArray("kept\n"));
}

// first is added twice, yet it is called once per change. Only real changes are reported: the
// disconnect while not connected, install(false) and the second install(true) all stay silent.
TEST_F(VPNManagerTest, ObserversHearTheConnectionChangeOnce) {
    struct Recorder : marrowkit::VPNConnectionStatusReporting {
        QStringList* heard;
        const char* name;
        std::function<void()> onDisconnect;
        Recorder(QStringList* h, const char* n) : heard(h), name(n) {}
        void statusConnectionDidConnect(const marrowkit::VPNStatusNotification&) override {
            heard->append(QString::fromLatin1(name) + QStringLiteral(" up"));
        }
        void statusConnectionDidDisconnect(const marrowkit::VPNStatusNotification& n) override {
            EXPECT_NE(n.manager, nullptr);
            heard->append(QString::fromLatin1(name) + QStringLiteral(" down"));
            if (onDisconnect) {
                onDisconnect();
            }
        }
    };
    QStringList heard;
    Recorder first(&heard, "first");
    Recorder second(&heard, "second");
    center_.addObserverForVPNStatusReporting(&first);
    center_.addObserverForVPNStatusReporting(&first);
    center_.addObserverForVPNStatusReporting(&second);

    auto manager = open();
    manager->disconnect();  // not connected: nobody hears anything
    manager->installHelperAndConnectOnInstall(false);
    manager->installHelperAndConnectOnInstall(true);
    manager->installHelperAndConnectOnInstall(true);  // already up
    EXPECT_EQ(heard, (QStringList{QStringLiteral("first up"), QStringLiteral("second up")}));

    // The first observer takes the second out while it is told: the second is not called.
    heard.clear();
    // A removal made during a notification takes effect within that same round.
    first.onDisconnect = [&] { center_.removeObserverForVPNStatusReporting(&second); };
    manager->disconnect();
    EXPECT_EQ(heard, QStringList{QStringLiteral("first down")});
    center_.removeObserverForVPNStatusReporting(&first);
    // One removal is enough, even though first was added twice.
    EXPECT_FALSE(center_.isObserving(&first));
}

}  // namespace
