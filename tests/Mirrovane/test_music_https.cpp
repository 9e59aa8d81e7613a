// Artwork over https inside the private network (scripts/test-env/netns):
// a python https server serves the files with a certificate (made by the
// openssl tool) of a test authority that this process trusts; an image is fetched, one past the byte
// limit is not, and a server whose certificate nobody vouches for is refused.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#include <vector>

#include "Mirrovane/MVMusicController.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_network.h"
#include "test-env/private_session.h"
#include "test-env/test_certificates.h"

namespace {

using testcerts::MakeCertificate;
using testcerts::WaitForPort;

const bool g_inPrivateNetwork = reexecInPrivateNetwork();

struct Delegate : MVMusicControllerDelegate {
    std::vector<QByteArray> raws;
    void musicControllerUpdatedState(MVMusicController *, int32_t, const QString &, const QString &,
                                     const QString &, const QImage &artwork, const QByteArray &raw) override
    {
        raws.push_back(artwork.isNull() ? QByteArray() : raw);
    }
};

} // namespace

TEST(MusicArtworkHttps, FetchedFromATrustedServerWithinTheLimit)
{
    if (!std::getenv("MV_NETNS")) GTEST_SKIP() << "needs the private network (root)";
    PrivateSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    QTemporaryDir dir;
    ASSERT_TRUE(MakeCertificate(dir.path(), QStringLiteral("trusted-ca"), QStringLiteral("server")));
    ASSERT_TRUE(MakeCertificate(dir.path(), QStringLiteral("unknown-ca"), QStringLiteral("stranger")));
    QImage cover(24, 24, QImage::Format_RGB32);
    cover.fill(QColor(20, 120, 220));
    ASSERT_TRUE(cover.save(dir.filePath(QStringLiteral("cover.png"))));
    QFile coverFile(dir.filePath(QStringLiteral("cover.png")));
    ASSERT_TRUE(coverFile.open(QIODevice::ReadOnly));
    const QByteArray coverBytes = coverFile.readAll();
    QFile big(dir.filePath(QStringLiteral("big.png")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(coverBytes);
    ASSERT_TRUE(big.resize(kMVMusicArtworkMaxBytes + 1));
    big.close();

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(dir.filePath(QStringLiteral("trusted-ca.pem"))));
    QSslConfiguration::setDefaultConfiguration(tls);

    std::vector<std::unique_ptr<QProcess>> processes;
    const auto start = [&](const QString &program, const QStringList &arguments) {
        auto process = std::make_unique<QProcess>();
        process->setWorkingDirectory(dir.path());
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        processes.push_back(std::move(process));
    };
    // A threaded https file server (python's http.server behind TLS).
    const QString server =
        QStringLiteral("import http.server, ssl, sys\n"
                       "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
                       "    def log_message(self, *args): pass\n"
                       "server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Quiet)\n"
                       "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                       "context.load_cert_chain(sys.argv[2], sys.argv[3])\n"
                       "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
                       "server.serve_forever()\n");
    for (const auto &[name, port] :
         {std::pair{QStringLiteral("server"), 8443}, {QStringLiteral("stranger"), 8444}})
        start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-c"), server, QString::number(port), name + QStringLiteral(".pem"),
               name + QStringLiteral(".key")});
    ASSERT_TRUE(WaitForPort(8443));
    ASSERT_TRUE(WaitForPort(8444));
    start(QStringLiteral("/usr/bin/python3"),
          {QString::fromUtf8(MV_SOURCE_DIR) + QStringLiteral("/tests/Mirrovane/mpris_player.py"), QStringLiteral("standin"),
           QStringLiteral("Playing"), QStringLiteral("Song"), QStringLiteral("A"), QStringLiteral("Album"),
           QStringLiteral("https://127.0.0.1:8444/cover.png")});
    ASSERT_TRUE(PrivateSession::waitForName(QStringLiteral("org.mpris.MediaPlayer2.standin")));

    MVMusicController controller;
    Delegate delegate;
    controller.setDelegate(&delegate);
    controller.startListening();
    ASSERT_TRUE(qttest::WaitFor([&] { return controller.hasPlayer(); }, 30000));
    const auto setArt = [](const QString &url) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.mpris.MediaPlayer2.standin"), QStringLiteral("/org/mpris/MediaPlayer2"),
            QStringLiteral("org.mirrovane.Test"), QStringLiteral("SetArtUrl"));
        call << url;
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 20000).type() ==
               QDBusMessage::ReplyMessage;
    };
    // The stranger's certificate and the oversized file give no artwork; the
    // fetches are given time to finish (the wait for the good one below
    // covers any late answer, which would show as artwork there first).
    qttest::WaitFor([] { return false; }, 1500);
    ASSERT_TRUE(setArt(QStringLiteral("https://127.0.0.1:8443/big.png")));
    qttest::WaitFor([] { return false; }, 1500);
    for (const QByteArray &raw : delegate.raws)
        EXPECT_TRUE(raw.isEmpty());
    EXPECT_TRUE(controller.rawArtwork().isEmpty());

    ASSERT_TRUE(setArt(QStringLiteral("https://127.0.0.1:8443/cover.png")));
    ASSERT_TRUE(
        qttest::WaitFor([&] { return !delegate.raws.empty() && !delegate.raws.back().isEmpty(); }, 30000));
    EXPECT_EQ(delegate.raws.back(), coverBytes);
    EXPECT_EQ(controller.rawArtwork(), coverBytes);

    for (auto &process : processes) {
        process->kill();
        process->waitForFinished(10000);
    }
}
