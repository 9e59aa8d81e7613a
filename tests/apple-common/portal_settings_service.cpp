// A stand-in for the desktop portal's settings interface on the session bus,
// for the appearance tests: org.freedesktop.portal.Desktop serves Read of
// ("org.freedesktop.appearance", "color-scheme") at /org/freedesktop/portal/desktop
// (the value wrapped in a second variant, as the portal does), and a test
// method org.mirrovane.Test.SetColorScheme(u) that stores a scheme and emits
// SettingChanged for it, also when it did not change, and ReadCount() → u, the
// number of Read calls so far (so a test knows a client has read).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <cstdio>

namespace {
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";

class Portal : public QDBusVirtualObject {
  public:
    QString introspect(const QString &) const override
    {
        return QStringLiteral(R"(<interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface>
<interface name="org.mirrovane.Test">
  <method name="SetColorScheme"><arg type="u" direction="in"/></method>
  <method name="ReadCount"><arg type="u" direction="out"/></method>
</interface>)");
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QList<QVariant> args = message.arguments();
        if (message.interface() == QLatin1String(kSettings) && message.member() == QLatin1String("Read")) {
            ++reads_;
            if (args.size() == 2 && args[0].toString() == QLatin1String("org.freedesktop.appearance") &&
                args[1].toString() == QLatin1String("color-scheme")) {
                const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant(scheme_)));
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
            } else {
                connection.send(
                    message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                             QStringLiteral("Requested setting not found")));
            }
            return true;
        }
        if (message.interface() == QLatin1String("org.mirrovane.Test") &&
            message.member() == QLatin1String("SetColorScheme") && args.size() == 1) {
            scheme_ = args[0].toUInt();
            QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kSettings),
                                                             QStringLiteral("SettingChanged"));
            signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                   << QVariant::fromValue(QDBusVariant(QVariant(scheme_)));
            connection.send(signal);
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() == QLatin1String("org.mirrovane.Test") &&
            message.member() == QLatin1String("ReadCount")) {
            connection.send(message.createReply(QVariant(reads_)));
            return true;
        }
        return false;
    }

  private:
    uint scheme_ = 0;
    uint reads_ = 0;
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Portal portal;
    if (!bus.isConnected() || !bus.registerVirtualObject(QLatin1String(kPath), &portal) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "portal stand-in: cannot serve on the session bus\n");
        return 1;
    }
    return app.exec();
}
