#include "ui/ApplicationIdentity.h"

#include <QApplication>

#include "plat/bundle.h"
#include "ui/assets.h"

namespace velt::ui {

void applyApplicationIdentity() {
    const plat::BundleInfo& bundle = plat::Bundle::main();
    QApplication::setApplicationName(QStringLiteral("Quillon"));
    QApplication::setApplicationVersion(QString::fromStdString(bundle.shortVersion));
    qApp->setProperty("CFBundleShortVersionString", QString::fromStdString(bundle.shortVersion));
    qApp->setProperty("CFBundleVersion", QString::fromStdString(bundle.version));
    // No display name: Qt would append it to every window title ("... - General — Quillon").
    QApplication::setDesktopFileName(QStringLiteral("com.orvale.velt.agent"));
    QApplication::setWindowIcon(Assets::image(u"app-icon"));
}

}  // namespace velt::ui
