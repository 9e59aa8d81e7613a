// A private desktop session for Qt tests: temporary HOME and XDG folders and
// its own D-Bus session bus (a dbus-daemon whose configuration activates no
// services), optionally with gnome-keyring-daemon serving the Secret Service.
// The process's environment points at them before anything connects, so no
// test reaches the user's bus, keyring or configuration.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <string>

class PrivateSession {
  public:
    // Starts the bus (and the keyring); error() says what failed.
    explicit PrivateSession(bool withKeyring = false)
    {
        if (!home_.isValid()) {
            fail("no temporary folder");
            return;
        }
        const QString root = home_.path();
        for (const char *sub : {"home", "data", "config", "cache", "run"})
            QDir(root).mkpath(QLatin1String(sub));
        QFile::setPermissions(root + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
        qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
        qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/run")).toUtf8());
        qputenv("MIRROVANE_CONFIG_DIR", (root + QStringLiteral("/config/mirrovane")).toUtf8());

        QFile config(root + QStringLiteral("/session.conf"));
        if (!config.open(QIODevice::WriteOnly)) {
            fail("cannot write the bus configuration");
            return;
        }
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type>\n<listen>unix:dir=");
        config.write((root + QStringLiteral("/run")).toUtf8());
        config.write(
            "</listen>\n<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        bus_.setProgram(QStringLiteral("dbus-daemon"));
        bus_.setArguments({QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                           QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        bus_.start();
        if (!bus_.waitForStarted(10000)) {
            fail("dbus-daemon did not start");
            return;
        }
        QByteArray address;
        for (int i = 0; i < 200 && !address.contains('\n'); ++i) {
            bus_.waitForReadyRead(100);
            address += bus_.readAllStandardOutput();
        }
        address = address.trimmed();
        if (address.isEmpty()) {
            fail("dbus-daemon gave no address");
            return;
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        if (withKeyring) {
            keyring_.setProgram(QStringLiteral("gnome-keyring-daemon"));
            keyring_.setArguments({QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                                   QStringLiteral("--components=secrets")});
            keyring_.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
            keyring_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            keyring_.setStandardOutputFile(QProcess::nullDevice());
            keyring_.start();
            if (!keyring_.waitForStarted(10000)) {
                fail("gnome-keyring-daemon did not start");
                return;
            }
            // The login password on standard input, written out before the
            // wait (nothing runs QProcess's event handling meanwhile).
            keyring_.write("test-login-password");
            keyring_.waitForBytesWritten(10000);
            keyring_.closeWriteChannel();
            if (!waitForName(QStringLiteral("org.freedesktop.secrets"))) {
                fail("no Secret Service on the bus");
                return;
            }
        }
        ok_ = true;
    }

    ~PrivateSession()
    {
        for (QProcess *process : {&keyring_, &bus_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    QString root() const { return home_.path(); }

    // Waits (generously) until the name has an owner on the private bus.
    static bool waitForName(const QString &name, bool present = true, int milliseconds = 20000)
    {
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        if (!bus) return false;
        for (int waited = 0; waited < milliseconds; waited += 25) {
            if (bus->isServiceRegistered(name).value() == present) return true;
            QThread::msleep(25);
        }
        return false;
    }

  private:
    void fail(const char *what) { error_ = what; }

    QTemporaryDir home_;
    QProcess bus_, keyring_;
    bool ok_ = false;
    std::string error_;
};
