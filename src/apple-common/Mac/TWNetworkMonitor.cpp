#include "apple-common/Mac/TWNetworkMonitor.h"

#include <QCoreApplication>
#include <QEvent>

#include <cstdlib>

#include "networking-tools/TWInterfaceMonitor.h"
#include "twfoundation/TWNotificationCenter.h"
#include "twfoundation/TWString.h"
#include "twfoundation/compatibility/TWCompatibility.h"
#include "twfoundation/compatibility/TWHandOver.h"
#include "twfoundation/text-utilities/TWTextUtilities.h"

TWNetworkMonitor::TWNetworkMonitor(QObject *parent) : QObject(parent)
{
    read(false);
    store_ = TWInterfaceMonitorCreate();
    if (!store_) return;
    TWInterfaceMonitorSetCallbackContext(store_, this, nullptr, nullptr);
    TWInterfaceMonitorSetDidUpdateInterfacesCallback(store_, InterfacesChanged);
    if (!TWInterfaceMonitorStart(store_)) qWarning("NetworkMonitor: address changes are not followed");
}

TWNetworkMonitor::~TWNetworkMonitor()
{
    ipAddress_.clear();
    pinlinkCode_.clear();
    if (store_) {
        // Once stopped, the callback no longer runs; a change it queued
        // before is dropped with this object.
        TWInterfaceMonitorStop(store_);
        TWInterfaceMonitorDestroy(store_);
    }
}

namespace {
const QEvent::Type kInterfacesChangedEvent = QEvent::Type(QEvent::registerEventType());
} // namespace

// On the watcher's thread: the reading happens on the main thread. The event
// is made before the hand-over is released, so that everything the main
// thread reads of it is covered (Qt's queue lock is invisible to
// ThreadSanitizer); a call object that Qt made would come after the release.
void TWNetworkMonitor::InterfacesChanged(TWInterfaceMonitor *, void *context)
{
    auto *self = static_cast<TWNetworkMonitor *>(context);
    auto *event = new QEvent(kInterfacesChangedEvent);
    TWHandOverRelease(event);
    QCoreApplication::postEvent(self, event);
}

void TWNetworkMonitor::customEvent(QEvent *event)
{
    // Before the event's type is read: released by InterfacesChanged for its
    // events, and no more than a no-op for any other.
    TWHandOverAcquire(event);
    if (event->type() == kInterfacesChangedEvent) {
        updateIPAddress();
        return;
    }
    QObject::customEvent(event);
}

void TWNetworkMonitor::updateIPAddress()
{
    read(true);
}

void TWNetworkMonitor::read(bool announce)
{
    QString address, code;
    if (TWString *found = GetIPAddress()) {
        address = QString::fromUtf8(TWStringCString(found));
        TWStringRelease(found);
    }
    if (!address.isEmpty()) {
        if (char *encoded = MVEPBase30EncodeIP(address.toUtf8().constData())) {
            code = QString::fromUtf8(encoded);
            std::free(encoded);
        }
    }
    qInfo("Using %s and %s for connections", address.isNull() ? "(null)" : qPrintable(address),
          code.isNull() ? "(null)" : qPrintable(code));
    const bool changed = address != ipAddress_;
    ipAddress_ = address;
    pinlinkCode_ = code;
    if (!announce || !changed) return;
    TWNotificationCenter *center = TWNotificationCenterGetDefault();
    TWNotificationCenterPostNotification(center, TWNetworkMonitorIPAddressDidChangeNotification, nullptr);
    Q_EMIT TWNetworkMonitorIPAddressDidChange();
    TWNotificationCenterPostNotification(center, TWNetworkMonitorNetworkConfigurationDidChangeNotification,
                                         nullptr);
    Q_EMIT TWNetworkMonitorNetworkConfigurationDidChange();
}
