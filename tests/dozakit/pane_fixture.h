#pragma once
// What the VPN preference pane tests share: a temporary root (VELT_ROOT, so the helper's
// diagnostics folder is inside it), a MarrowKit manager over a state folder in it with a status
// centre of its own, and the real pane host window, shown offscreen.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <ostream>

#include "marrowkit/PaneHost.h"
#include "marrowkit/VPNAPIManager.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

// Readable failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}
inline void PrintTo(const QVariant& value, std::ostream* os) {
    *os << value.typeName() << ' ';
    if (value.typeId() == QMetaType::QStringList) {
        PrintTo(value.toStringList(), os);
    } else {
        *os << value.toString().toStdString();
    }
}

namespace panetest {

class PaneFixture : public ::testing::Test {
  protected:
    static constexpr const char* kHelperID = "com.example.marrow.helper";

    PaneFixture()
        : root_("dozakit-pane"),
          veltRoot_("VELT_ROOT", root_.path()),
          manager_(std::make_shared<marrowkit::VPNAPIManager>(marrowkit::VPNAPIManager::Settings{
              QString::fromStdString(root_ / "state"), QString::fromLatin1(kHelperID), &center_})) {
    }

    QString rootPath(const QString& relative) const {
        return QString::fromStdString(root_.path()) + QLatin1Char('/') + relative;
    }
    QString helperFolder() const {
        return marrowkit::helperDiagnosticsDirectory(QString::fromLatin1(kHelperID));
    }

    // Writes `text` to `path` (replacing it), making its folder.
    static void writeFile(const QString& path, const QByteArray& text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(text), text.size());
    }
    static void appendFile(const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
        ASSERT_EQ(file.write(text), text.size());
    }
    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    testsupport::TempDir root_;
    testsupport::ScopedEnv veltRoot_;
    marrowkit::VPNStatusCenter center_;
    std::shared_ptr<marrowkit::VPNAPIManager> manager_;
};

}  // namespace panetest
