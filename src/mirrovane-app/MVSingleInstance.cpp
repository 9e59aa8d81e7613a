#include "mirrovane-app/MVSingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

const char *const kMVSingleInstanceService = "com.tarnwick.mirrovane3";
const char *const kMVSingleInstancePath = "/com/tarnwick/mirrovane3";

namespace {
constexpr int kForwardTimeoutMs = 10000;
} // namespace

MVSingleInstance::MVSingleInstance(const QString &service, const QDBusConnection &bus, QObject *parent)
    : QObject(parent), service_(service), bus_(bus)
{
}

MVSingleInstance::~MVSingleInstance()
{
    if (!owner_) return;
    QDBusConnection bus = bus_;
    bus.unregisterObject(QLatin1String(kMVSingleInstancePath));
    bus.unregisterService(service_);
}

MVSingleInstance::Claim MVSingleInstance::claim()
{
    QDBusConnection bus = bus_;
    if (!bus.isConnected()) return Claim::NoBus;
    // Serve the object first, so that a launch that finds the name finds it too.
    if (!bus.registerObject(QLatin1String(kMVSingleInstancePath), this, QDBusConnection::ExportScriptableSlots))
        return Claim::NoBus;
    if (!bus.registerService(service_)) {
        bus.unregisterObject(QLatin1String(kMVSingleInstancePath));
        QDBusConnectionInterface *names = bus.interface();
        return names && names->isServiceRegistered(service_) ? Claim::OtherInstance : Claim::NoBus;
    }
    owner_ = true;
    return Claim::Owner;
}

bool MVSingleInstance::forward(const QStringList &paths) const
{
    QDBusConnection bus = bus_;
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service_, QLatin1String(kMVSingleInstancePath),
                                                      QLatin1String("com.tarnwick.mirrovane3.Application"),
                                                      paths.isEmpty() ? QStringLiteral("Reopen") : QStringLiteral("Open"));
    if (!paths.isEmpty()) call << paths;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kForwardTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void MVSingleInstance::Open(const QStringList &paths)
{
    Q_EMIT openRequested(paths);
}

void MVSingleInstance::Reopen()
{
    Q_EMIT reopenRequested();
}
