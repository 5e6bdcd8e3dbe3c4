/*
 * Binds one global hot key through the desktop portal's GlobalShortcuts interface over D-Bus and
 * calls the activation callback when the portal signals it. bind() names the key in the portal's
 * trigger notation and sends CreateSession. The Response on the predicted request path reaches
 * sessionCreated(), which sends BindShortcuts, whose Response reaches shortcutsBound(). trigger_,
 * session_ and pendingSession_ carry state between these steps, and a session whose request is no
 * longer pending is closed as soon as it arrives. unbind() clears that state and closes an open
 * session; the destructor calls it.
 */
#include "PortalShortcut.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <array>
#include <utility>

#include "ui/KeyTable.h"
#include "velt/Logger.h"

namespace {

// One entry of the portal's a(sa{sv}) shortcut list.
struct ShortcutEntry {
    // The shortcut's id, compared with the Activated signal's second argument; the options carry
    // description and preferred_trigger.
    QString id;
    QVariantMap options;
};

}  // namespace

// Registers the type with Qt's meta-type system, which qDBusRegisterMetaType and
// QVariant::fromValue of the list both need.
Q_DECLARE_METATYPE(ShortcutEntry)

namespace {

// Writes the entry as one D-Bus structure of a string and a string-to-variant map, the (sa{sv})
// element; operator>> must read the same fields in the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const ShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.options;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.options;
    argument.endStructure();
    return argument;
}

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutID = "toggle-connection";
// Slot signatures kept as constants, so request() and answered() connect and disconnect exactly
// the same slot.
const char* const kSessionCreated = SLOT(sessionCreated(uint, QVariantMap, QDBusMessage));
const char* const kShortcutsBound = SLOT(shortcutsBound(uint, QVariantMap, QDBusMessage));

// Key symbol names of the US layout's keys that are not a letter or a digit.
constexpr std::array<std::pair<std::uint32_t, const char*>, 34> kKeysymNames{{
    {0xff0d, "Return"},     {0xff09, "Tab"},         {' ', "space"},       {0xff1b, "Escape"},
    {'-', "minus"},         {'=', "equal"},          {'[', "bracketleft"}, {']', "bracketright"},
    {';', "semicolon"},     {'\'', "apostrophe"},    {'`', "grave"},       {'\\', "backslash"},
    {',', "comma"},         {'.', "period"},         {'/', "slash"},       {'<', "less"},
    {0xffae, "KP_Decimal"}, {0xffaa, "KP_Multiply"}, {0xffab, "KP_Add"},   {0xffaf, "KP_Divide"},
    {0xff8d, "KP_Enter"},   {0xffad, "KP_Subtract"}, {0xffbd, "KP_Equal"}, {0xff7f, "Num_Lock"},
    {0xffb0, "KP_0"},       {0xffb1, "KP_1"},        {0xffb2, "KP_2"},     {0xffb3, "KP_3"},
    {0xffb4, "KP_4"},       {0xffb5, "KP_5"},        {0xffb6, "KP_6"},     {0xffb7, "KP_7"},
    {0xffb8, "KP_8"},       {0xffb9, "KP_9"},
}};

}  // namespace

namespace velt::ui {

PortalShortcut::PortalShortcut(QDBusConnection bus, std::function<void()> activated)
    : bus_(std::move(bus)), activated_(std::move(activated)) {
    qDBusRegisterMetaType<ShortcutEntry>();
    qDBusRegisterMetaType<QList<ShortcutEntry>>();
    // The signal as a whole message: its arguments are read as the portal documents them.
    bus_.connect(kPortalService, kPortalPath, kShortcutsInterface, QStringLiteral("Activated"),
                 this, SLOT(shortcutActivated(QDBusMessage)));
}

PortalShortcut::~PortalShortcut() {
    unbind();
}

bool PortalShortcut::available() {
    // Asked once: a failed or timed-out answer is cached as false too, so the portal is not asked
    // again while this object lives.
    if (!available_) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            kPortalService, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QString::fromLatin1(kShortcutsInterface) << QStringLiteral("version");
        // Any reply to the Properties Get counts; an error reply or no answer within 1000 ms makes
        // it false.
        available_ = bus_.call(get, QDBus::Block, 1000).type() == QDBusMessage::ReplyMessage;
    }
    return *available_;
}

std::optional<QString> PortalShortcut::triggerFor(std::uint16_t keyCode, std::uint16_t modifiers) {
    const auto key = keys::positionForKeyCode(keyCode);
    if (!key) {
        return std::nullopt;
    }
    QString name;
    // The name comes from the key's symbol on the US layout, not from the layout in use.
    const std::uint32_t keysym = key->usKeysym;
    if ((keysym >= 'a' && keysym <= 'z') || (keysym >= '0' && keysym <= '9')) {
        name = QChar(static_cast<char16_t>(keysym));
    } else if (keysym >= 0xffbe && keysym <= 0xffd1) {
        // Function-key symbols are consecutive: 0xffbe gives F1 and 0xffd1 gives F20 (0xffd1 -
        // 0xffbe + 1).
        name = QStringLiteral("F%1").arg(keysym - 0xffbe + 1);
    } else {
        for (const auto& [symbol, text] : kKeysymNames) {
            if (symbol == keysym) {
                name = QLatin1String(text);
            }
        }
    }
    if (name.isEmpty()) {
        return std::nullopt;
    }
    const keys::HeldModifiers held = keys::heldModifiersFor(modifiers);
    // Modifiers are written in a fixed order, CTRL, ALT, SHIFT, LOGO, each followed by '+': Ctrl
    // and Shift held with the C key give CTRL+SHIFT+c.
    QString trigger;
    trigger += held.ctrl ? QStringLiteral("CTRL+") : QString();
    trigger += held.alt ? QStringLiteral("ALT+") : QString();
    trigger += held.shift ? QStringLiteral("SHIFT+") : QString();
    trigger += held.super ? QStringLiteral("LOGO+") : QString();
    return trigger + name;
}

QString PortalShortcut::request(const char* slot, QString* path) {
    // The counter makes each token, and so each answer path, distinct within this object.
    const QString token = QStringLiteral("quillon%1").arg(++requests_);
    // The path is predicted from the connection's unique name without its leading ':' and with
    // dots as underscores: for ':1.42' and the first request, .../request/1_42/quillon1.
    QString sender = bus_.baseService().mid(1);
    sender.replace('.', '_');
    *path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    bus_.connect(kPortalService, *path, QStringLiteral("org.freedesktop.portal.Request"),
                 QStringLiteral("Response"), this, slot);
    return token;
}

void PortalShortcut::answered(const QDBusMessage& answer, const char* slot) {
    // Disconnects the same slot from the path the answer came from, so each request's connection
    // serves one answer.
    bus_.disconnect(kPortalService, answer.path(), QStringLiteral("org.freedesktop.portal.Request"),
                    QStringLiteral("Response"), this, slot);
}

bool PortalShortcut::bind(std::uint16_t keyCode, std::uint16_t modifiers) {
    const auto trigger = triggerFor(keyCode, modifiers);
    if (!trigger || !available()) {
        return false;
    }
    // An open session is closed first; a CreateSession still in flight is left to
    // sessionCreated(), which sees that pendingSession_ has changed.
    unbind();
    trigger_ = *trigger;
    QDBusMessage create = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, kShortcutsInterface, QStringLiteral("CreateSession"));
    const QString token = request(kSessionCreated, &pendingSession_);
    create << QVariantMap{{QStringLiteral("handle_token"), token},
                          {QStringLiteral("session_handle_token"), token}};
    // No reply slot: the result comes from the Response signal, and only errors of the call itself
    // reach callFailed(). true means the request was sent, not that the key was bound.
    bus_.callWithCallback(create, this, nullptr, SLOT(callFailed(QDBusError)));
    return true;
}

void PortalShortcut::sessionCreated(uint response, const QVariantMap& results,
                                    const QDBusMessage& answer) {
    answered(answer, kSessionCreated);
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    // The handle may arrive as an object path or as a plain string; both are accepted.
    const QString session = handle.canConvert<QDBusObjectPath>()
                                ? handle.value<QDBusObjectPath>().path()
                                : handle.toString();
    // A refused or empty session leaves session_ empty, so activations are ignored until the next
    // bind().
    if (response != 0 || session.isEmpty()) {
        Logger::shared().warning("the desktop refused a global shortcuts session ({})", response);
        return;
    }
    // Unbound, or bound again, while the session was being made: not wanted any more.
    if (answer.path() != pendingSession_ || trigger_.isEmpty()) {
        close(session);
        return;
    }
    pendingSession_.clear();
    session_ = session;
    QDBusMessage bindCall = QDBusMessage::createMethodCall(
        kPortalService, kPortalPath, kShortcutsInterface, QStringLiteral("BindShortcuts"));
    QString path;
    const QString token = request(kShortcutsBound, &path);
    const QList<ShortcutEntry> shortcuts{
        {QString::fromLatin1(kShortcutID),
         {{QStringLiteral("description"), QStringLiteral("Connect or disconnect Quillon")},
          {QStringLiteral("preferred_trigger"), trigger_}}}};
    // Arguments in order: the session path, the one-entry shortcut list, an empty parent-window
    // string, and options holding the new request's token.
    bindCall << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(shortcuts)
             << QString() << QVariantMap{{QStringLiteral("handle_token"), token}};
    bus_.callWithCallback(bindCall, this, nullptr, SLOT(callFailed(QDBusError)));
}

void PortalShortcut::callFailed(const QDBusError& error) {
    Logger::shared().warning("global shortcuts portal: {}", error.message().toStdString());
}

void PortalShortcut::shortcutsBound(uint response, const QVariantMap&, const QDBusMessage& answer) {
    answered(answer, kShortcutsBound);
    if (response != 0) {
        Logger::shared().warning("the desktop did not bind the global hot key ({})", response);
    }
}

void PortalShortcut::shortcutActivated(const QDBusMessage& signal) {
    const QList<QVariant> arguments = signal.arguments();
    // The match has no session in it, so activations of other sessions reach this slot too; the
    // session path and the shortcut id filter them out.
    if (arguments.size() < 2 || session_.isEmpty()) {
        return;
    }
    const QString session = arguments[0].value<QDBusObjectPath>().path();
    if (session == session_ && arguments[1].toString() == QLatin1String(kShortcutID)) {
        activated_();
    }
}

void PortalShortcut::unbind() {
    // A session still being made is closed when its answer comes.
    trigger_.clear();
    // With pendingSession_ cleared, a later sessionCreated() closes the session it is given
    // instead of keeping it.
    pendingSession_.clear();
    if (!session_.isEmpty()) {
        // session_ is emptied before Close is sent, so a late Activated for that session is
        // ignored.
        close(std::exchange(session_, QString()));
    }
}

void PortalShortcut::close(const QString& session) {
    bus_.send(QDBusMessage::createMethodCall(kPortalService, session,
                                             QStringLiteral("org.freedesktop.portal.Session"),
                                             QStringLiteral("Close")));
}

}  // namespace velt::ui
