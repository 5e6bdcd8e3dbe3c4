// ui-minimal-tray: the baseline of bench_ui_app (not a bench itself: it runs until stopped). The
// smallest Qt Widgets program that does what Quillon's interface does at rest and on a click: the
// same tray icon (the application's "menubar-check" drawing, through the same SVG module), and on a
// click of the item a frameless tool window of the popover's size, white, under the pointer as the
// popover opens (a second click closes it). Same Qt modules as the application: Core, Gui, Widgets,
// DBus, Svg.
//
// Built a second time as ui-minimal-tray-floor (QUILLON_TRAY_FLOOR): the same program that also
// loads and starts the libraries a signed-in application cannot do without, used as it uses them
// at start-up (OpenSSL set up from its configuration with a digest fetched, libcurl set up with a
// handle, an SQLite database written and read, a keyring look-up over the session bus). Its memory
// is the floor under any Quillon figure, printed beside the goal, never part of it.

#ifdef QUILLON_TRAY_FLOOR
// Before Qt's headers, whose "signals" keyword would rename a member of GLib's.
#include <curl/curl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#endif

#include <QApplication>
#include <QCursor>
#include <QSystemTrayIcon>
#include <QWidget>

#include "ui/assets.h"

#ifdef QUILLON_TRAY_FLOOR
namespace {

// Each library used once as the application uses it at start-up; false (with a line on standard
// error) when one could not be, so that the bench does not report a floor that was not reached.
bool startEngineLibraries() {
    bool ok = true;
    const auto fail = [&ok](const char* what) {
        std::fprintf(stderr, "ui-minimal-tray-floor: %s\n", what);
        ok = false;
    };
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
        1) {
        fail("OpenSSL did not start");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest("floor", 5, digest, &length, EVP_sha256(), nullptr) != 1) {
        fail("no SHA-256 digest");
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        fail("libcurl did not start");
    }
    // Kept, as the application keeps its transfer engine.
    static CURL* const easy = curl_easy_init();
    if (easy == nullptr) {
        fail("no libcurl handle");
    }
    sqlite3* database = nullptr;
    const std::string file = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                             "/ui-minimal-tray-floor-" +
                             std::to_string(QCoreApplication::applicationPid()) + ".sqlite";
    if (sqlite3_open(file.c_str(), &database) != SQLITE_OK ||
        sqlite3_exec(database,
                     "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v BLOB);"
                     "INSERT OR REPLACE INTO t VALUES ('region', x'00');"
                     "SELECT k, v FROM t ORDER BY k;",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail("SQLite did not write and read");
    }
    // Kept open, as the application keeps its store; the file goes with the program's folder.
    std::remove(file.c_str());
    static const SecretSchema schema = {
        "com.orvale.velt.floor", SECRET_SCHEMA_NONE, {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(&schema, nullptr, &error, "account", "floor", nullptr);
    if (error != nullptr) {
        fail(error->message);
        g_error_free(error);
    }
    secret_password_free(secret);
    return ok;
}

}  // namespace
#endif

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6DBus.so\n";
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Baseline"));
    QApplication::setQuitOnLastWindowClosed(false);
#ifdef QUILLON_TRAY_FLOOR
    if (!startEngineLibraries()) {
        return 1;
    }
#endif
    QWidget window(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window.setFixedSize(320, 380);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::white);
    window.setPalette(palette);
    QSystemTrayIcon tray(velt::ui::Assets::image(u"menubar-check"));
    QObject::connect(&tray, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason) {
        if (window.isVisible()) {
            window.hide();
            return;
        }
        window.move(QCursor::pos() + QPoint(-160, 5));
        window.show();
        window.raise();
    });
    tray.show();
    return QApplication::exec();
}
