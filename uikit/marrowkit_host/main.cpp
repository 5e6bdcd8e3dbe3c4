// marrowkit-host: DozaKit's VPN preference panes for real, over a MarrowKit manager.
//
//   marrowkit-host [--state <folder>] [--helper <bundle id>] [--brand <name>]
//                  [--protocol <number>] [--pane Diagnostics|Networks]
//
// The manager keeps its state in <folder> (default $XDG_DATA_HOME/MarrowKit); its helper's
// diagnostics go to the helper's folder under $VELT_ROOT/var/lib. --protocol selects the VPN
// protocol before the window opens (3 and 4 are IKEv2/IPSec). Closing the window ends the program.

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <cstdio>
#include <memory>

#include "dozakit/DiagnosticsController.h"
#include "dozakit/NetworksController.h"
#include "marrowkit/PaneHost.h"
#include "marrowkit/VPNAPIManager.h"
#include "plat/run_loop.h"

int main(int argc, char** argv) {
    // The platform's main run loop belongs to this thread; Qt's loop serves it (below).
    plat::RunLoop& loop = plat::RunLoop::main();

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MarrowKit Host"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLON_VERSION));
    application.setProperty("CFBundleShortVersionString", QStringLiteral(QUILLON_VERSION));
    application.setProperty("CFBundleVersion", QStringLiteral("1"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The VPN preference panes of DozaKit over a MarrowKit manager."));
    parser.addHelpOption();
    const QCommandLineOption state(QStringLiteral("state"),
                                   QStringLiteral("The manager's state folder."),
                                   QStringLiteral("folder"));
    const QCommandLineOption helper(
        QStringLiteral("helper"), QStringLiteral("The privileged helper's bundle identifier."),
        QStringLiteral("id"), QStringLiteral("com.orvale.velt.MarrowHelper"));
    const QCommandLineOption brand(QStringLiteral("brand"), QStringLiteral("The product name."),
                                   QStringLiteral("name"), QStringLiteral("Quillon"));
    const QCommandLineOption protocol(
        QStringLiteral("protocol"), QStringLiteral("Selects the VPN protocol (3, 4: IKEv2/IPSec)."),
        QStringLiteral("number"));
    const QCommandLineOption pane(QStringLiteral("pane"),
                                  QStringLiteral("The pane shown first: Diagnostics or Networks."),
                                  QStringLiteral("identifier"), QStringLiteral("Diagnostics"));
    parser.addOptions({state, helper, brand, protocol, pane});
    parser.process(application);

    QString stateFolder = parser.value(state);
    if (stateFolder.isEmpty()) {
        stateFolder = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                          .filePath(QStringLiteral("MarrowKit"));
    }
    auto manager = std::make_shared<marrowkit::VPNAPIManager>(
        marrowkit::VPNAPIManager::Settings{stateFolder, parser.value(helper), nullptr});
    if (parser.isSet(protocol)) {
        bool valid = false;
        const uint number = parser.value(protocol).toUInt(&valid);
        if (!valid) {
            std::fprintf(stderr, "marrowkit-host: --protocol takes a number\n");
            return 2;
        }
        manager->vpnConfiguration().setSelectedProtocol(number);
    }

    // Qt's loop serves the platform's run loop whenever its descriptor is readable (the panes'
    // timers), so nothing wakes while nothing is due.
    QSocketNotifier runLoopNotifier(loop.pollFd(), QSocketNotifier::Read);
    QObject::connect(&runLoopNotifier, &QSocketNotifier::activated, &application,
                     [&loop] { loop.runOnce(); });

    marrowkit::PaneHostWindow window;
    window.addPane(std::make_unique<dozakit::DiagnosticsController>(parser.value(brand),
                                                                    parser.value(helper), manager));
    window.addPane(std::make_unique<dozakit::NetworksController>(parser.value(brand), manager));
    if (!window.selectPane(parser.value(pane))) {
        std::fprintf(stderr, "marrowkit-host: no pane %s\n", qPrintable(parser.value(pane)));
        return 2;
    }
    window.bringToFront();
    return QApplication::exec();
}
