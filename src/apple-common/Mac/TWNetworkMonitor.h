// TWNetworkMonitor: follows this machine's primary IPv4 address and its Pin
// Link code. The address is the one the engine announces (an up, running,
// non-loopback interface, the default route's first); the kernel's link and
// address notices make it read the address again. Whenever the address text
// changes (also to or from none) it posts "TWNetworkMonitorIPAddressDidChange"
// and then "TWNetworkMonitorNetworkConfigurationDidChange" on the default
// notification centre (no object), and emits the signals of the same names.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>

struct TWInterfaceMonitor;

inline constexpr char TWNetworkMonitorIPAddressDidChangeNotification[] = "TWNetworkMonitorIPAddressDidChange";
inline constexpr char TWNetworkMonitorNetworkConfigurationDidChangeNotification[] =
    "TWNetworkMonitorNetworkConfigurationDidChange";

class TWNetworkMonitor : public QObject {
    Q_OBJECT
  public:
    // Reads the address once (announcing nothing), then watches for changes.
    explicit TWNetworkMonitor(QObject *parent = nullptr);
    ~TWNetworkMonitor() override;

    // Dotted IPv4 text, or a null string.
    const QString &ipAddress() const { return ipAddress_; }
    void setIpAddress(const QString &address) { ipAddress_ = address; }
    // The base-30 code of the address, or a null string.
    const QString &pinlinkCode() const { return pinlinkCode_; }
    void setPinlinkCode(const QString &code) { pinlinkCode_ = code; }
    // The change watcher (the engine's interface monitor).
    TWInterfaceMonitor *store() const { return store_; }

    // Reads the address and code again and announces a changed address.
    void updateIPAddress();

  Q_SIGNALS:
    void TWNetworkMonitorIPAddressDidChange();
    void TWNetworkMonitorNetworkConfigurationDidChange();

  protected:
    void customEvent(QEvent *event) override;

  private:
    void read(bool announce);
    static void InterfacesChanged(TWInterfaceMonitor *monitor, void *context);

    QString ipAddress_, pinlinkCode_;
    TWInterfaceMonitor *store_ = nullptr;
};
