// TLS peers for the Qt tests: certificates for 127.0.0.1 signed by a test
// authority that the openssl tool makes, and a wait for a listening port.
#pragma once

#include <QProcess>
#include <QString>
#include <QTcpSocket>

#include "qt-test/qt_test_support.h"

namespace testcerts {

// Runs a shell command in the folder; true when it exits 0.
inline bool Shell(const QString &command, const QString &folder)
{
    QProcess shell;
    shell.setWorkingDirectory(folder);
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    return shell.waitForFinished(60000) && shell.exitCode() == 0;
}

// In the folder: a new authority `ca` (ca.pem, ca.key) and a certificate for
// 127.0.0.1 signed by it (name.pem, name.key).
inline bool MakeCertificate(const QString &folder, const QString &ca, const QString &name)
{
    return Shell(
        QStringLiteral("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout %1.key -out %1.pem -days 2 -subj /CN=%1 2>/dev/null && "
                       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout %2.key "
                       "-out %2.csr -subj /CN=127.0.0.1 2>/dev/null && "
                       "printf 'subjectAltName=IP:127.0.0.1\\n' > %2.ext && "
                       "openssl x509 -req -in %2.csr -CA %1.pem -CAkey %1.key -CAcreateserial -out %2.pem "
                       "-days 2 -extfile %2.ext 2>/dev/null")
            .arg(ca, name),
        folder);
}

// True once something accepts connections on 127.0.0.1:port.
inline bool WaitForPort(quint16 port)
{
    return qttest::WaitFor(
        [port] {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), port);
            return socket.waitForConnected(200);
        },
        20000);
}

} // namespace testcerts
