// The music monitor on a private session bus with real players: mpv with its
// MPRIS plug-in playing tagged tone files (made by ffmpeg, with a cover image
// beside them), playerctl as an independent client, and a python stand-in
// player for a preferred player and for artwork addresses of every kind.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <QTest>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <vector>

#include "Mirrovane/MVMusicController.h"
#include "qt-test/qt_test_support.h"
#include "test-env/private_session.h"

namespace {

struct Report {
    int32_t state;
    QString track, artist, album;
    bool hasArtwork;
    QByteArray raw;
};

struct Delegate : MVMusicControllerDelegate {
    std::vector<Report> reports;
    void musicControllerUpdatedState(MVMusicController *, int32_t state, const QString &track,
                                     const QString &artist, const QString &album, const QImage &artwork,
                                     const QByteArray &raw) override
    {
        reports.push_back({state, track, artist, album, !artwork.isNull(), raw});
    }
    // Waits until the newest report satisfies the condition.
    template <typename Condition> bool WaitFor(Condition condition)
    {
        return qttest::WaitFor([&] { return !reports.empty() && condition(reports.back()); }, 30000);
    }
};

class Music : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        session_ = new PrivateSession(false);
        if (!session_->ok()) return;
        media_ = new QTemporaryDir;
        for (int i = 1; i <= 2; i++) {
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"),
                         {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=%1:duration=120").arg(400 + 100 * i),
                          QStringLiteral("-metadata"), QStringLiteral("title=Tone %1").arg(i),
                          QStringLiteral("-metadata"), QStringLiteral("artist=Artist %1").arg(i),
                          QStringLiteral("-metadata"), QStringLiteral("album=Album X"),
                          media_->filePath(QStringLiteral("t%1.ogg").arg(i))});
            ffmpeg.waitForFinished(60000);
        }
        QImage cover(32, 32, QImage::Format_RGB32);
        cover.fill(QColor(200, 40, 40));
        cover.save(media_->filePath(QStringLiteral("cover.png")));
    }
    static void TearDownTestSuite()
    {
        delete media_;
        delete session_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(session_->ok()) << session_->error();
        for (int i = 1; i <= 2; i++)
            ASSERT_TRUE(QFile::exists(media_->filePath(QStringLiteral("t%1.ogg").arg(i))));
    }
    void TearDown() override
    {
        for (auto &process : processes_) {
            process->kill();
            process->waitForFinished(10000);
        }
    }

    QProcess *Start(const QString &program, const QStringList &arguments, const QString &busName)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        EXPECT_TRUE(PrivateSession::waitForName(busName)) << busName.toStdString();
        processes_.push_back(std::move(process));
        return processes_.back().get();
    }
    QProcess *StartMpv()
    {
        return Start(QStringLiteral("mpv"),
                     {QStringLiteral("--no-config"), QStringLiteral("--ao=null"), QStringLiteral("--vo=null"),
                      QStringLiteral("--no-video"), QStringLiteral("--no-terminal"),
                      QStringLiteral("--script=/usr/lib/mpv-mpris/mpris.so"),
                      media_->filePath(QStringLiteral("t1.ogg")), media_->filePath(QStringLiteral("t2.ogg"))},
                     QStringLiteral("org.mpris.MediaPlayer2.mpv"));
    }
    QProcess *StartStandIn(const QString &name, const QString &title, const QString &art,
                           const QString &status = QStringLiteral("Playing"))
    {
        return Start(QStringLiteral("/usr/bin/python3"),
                     {QString::fromUtf8(MV_SOURCE_DIR) + QStringLiteral("/tests/Mirrovane/mpris_player.py"), name,
                      status, title, QStringLiteral("A,B"), QStringLiteral("Album S"), art},
                     QStringLiteral("org.mpris.MediaPlayer2.") + name);
    }
    static void SetArtUrl(const QString &name, const QString &url)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.mpris.MediaPlayer2.") + name, QStringLiteral("/org/mpris/MediaPlayer2"),
            QStringLiteral("org.mirrovane.Test"), QStringLiteral("SetArtUrl"));
        call << url;
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 20000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    static int Run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished(20000);
        return process.exitCode();
    }
    static QByteArray Cover()
    {
        QFile file(media_->filePath(QStringLiteral("cover.png")));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    static PrivateSession *session_;
    static QTemporaryDir *media_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};
PrivateSession *Music::session_ = nullptr;
QTemporaryDir *Music::media_ = nullptr;

} // namespace

TEST_F(Music, FollowsMpvThroughPauseNextAndQuit)
{
    QProcess *mpv = StartMpv();
    MVMusicController controller;
    Delegate delegate;
    controller.setDelegate(&delegate);
    controller.startListening();

    // mpv publishes a track's tags in more than one change: wait for the artist too.
    ASSERT_TRUE(delegate.WaitFor([](const Report &r) {
        return r.state == 1 && r.track == QStringLiteral("Tone 1") && r.artist == QStringLiteral("Artist 1");
    }));
    Report playing = delegate.reports.back();
    EXPECT_EQ(playing.artist, QStringLiteral("Artist 1"));
    EXPECT_EQ(playing.album, QStringLiteral("Album X"));
    // The cover beside the file is the artwork, bytes unchanged.
    ASSERT_TRUE(delegate.WaitFor([](const Report &r) { return r.hasArtwork; }));
    EXPECT_EQ(delegate.reports.back().raw, Cover());
    EXPECT_TRUE(controller.hasPlayer());
    EXPECT_EQ(controller.activeItem()->bundleIdentifier, QStringLiteral("org.mpris.MediaPlayer2.mpv"));

    // Paused by another client: the same player and track, state 2.
    ASSERT_EQ(Run(QStringLiteral("playerctl"),
                  {QStringLiteral("-p"), QStringLiteral("mpv"), QStringLiteral("pause")}),
              0);
    ASSERT_TRUE(delegate.WaitFor([](const Report &r) { return r.state == 2; }));
    EXPECT_EQ(delegate.reports.back().track, QStringLiteral("Tone 1"));
    EXPECT_TRUE(controller.hasPlayer());

    // Our own controls reach the player.
    controller.play();
    ASSERT_TRUE(delegate.WaitFor([](const Report &r) { return r.state == 1; }));
    controller.nextTrack();
    ASSERT_TRUE(delegate.WaitFor([](const Report &r) {
        return r.track == QStringLiteral("Tone 2") && r.artist == QStringLiteral("Artist 2");
    }));
    QProcess status;
    status.start(QStringLiteral("playerctl"), {QStringLiteral("-p"), QStringLiteral("mpv"),
                                               QStringLiteral("metadata"), QStringLiteral("title")});
    status.waitForFinished(20000);
    EXPECT_EQ(QString::fromUtf8(status.readAllStandardOutput()).trimmed(), QStringLiteral("Tone 2"));

    // The player quits: the last state with empty texts, and no player.
    const size_t before = delegate.reports.size();
    mpv->kill();
    ASSERT_TRUE(
        qttest::WaitFor([&] { return delegate.reports.size() > before && !controller.hasPlayer(); }, 30000));
    const Report gone = delegate.reports.back();
    EXPECT_EQ(gone.state, 1);
    EXPECT_TRUE(gone.track.isEmpty() && !gone.track.isNull());
    EXPECT_TRUE(gone.artist.isEmpty() && gone.album.isEmpty());
    EXPECT_FALSE(gone.hasArtwork);
    EXPECT_TRUE(gone.raw.isEmpty());
    // Controls without a player do nothing.
    controller.nextTrack();
}

TEST_F(Music, PrefersTheKnownPlayerAndReadsOnlySafeArtwork)
{
    // mpv joins the bus first; the stand-in named like a known player later.
    StartMpv();
    StartStandIn(QStringLiteral("spotify"), QStringLiteral("Song\u0007 S\u202e"),
                 QStringLiteral("http://127.0.0.1:9/cover.png"));
    MVMusicController controller;
    ASSERT_EQ(controller.items().size(), 2u);
    EXPECT_EQ(controller.items()[0]->musicItemName, QStringLiteral("Spotify"));
    EXPECT_EQ(controller.items()[1]->musicItemName, QStringLiteral("mpv"));
    Delegate delegate;
    controller.setDelegate(&delegate);
    controller.startListening();
    // The player's fields are asked one by one, and each answer is reported.
    ASSERT_TRUE(delegate.WaitFor([](const Report &r) { return r.state == 1 && !r.track.isEmpty() && !r.artist.isEmpty(); }));
    EXPECT_EQ(controller.activeItem()->musicItemName, QStringLiteral("Spotify"));
    // Texts are plain: control and format characters are gone; artists join.
    EXPECT_EQ(delegate.reports.back().track, QStringLiteral("Song S"));
    EXPECT_EQ(delegate.reports.back().artist, QStringLiteral("A, B"));
    EXPECT_FALSE(delegate.reports.back().hasArtwork);

    // Artwork addresses that are not read.
    QTemporaryDir dir;
    // A real image, padded past the byte limit (decoders ignore the tail).
    QFile big(dir.filePath(QStringLiteral("big.png")));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(Cover());
    ASSERT_TRUE(big.resize(kMVMusicArtworkMaxBytes + 1));
    big.close();
    QImage(kMVMusicArtworkMaxSide + 1, 2, QImage::Format_RGB32)
        .save(dir.filePath(QStringLiteral("wide.png")));
    QFile text(dir.filePath(QStringLiteral("notes.png")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an image");
    text.close();
    const QString cover = QUrl::fromLocalFile(media_->filePath(QStringLiteral("cover.png"))).toString();
    const QString refused[] = {
        QStringLiteral("file:///dev/zero"),
        QUrl::fromLocalFile(dir.path()).toString(),
        QUrl::fromLocalFile(big.fileName()).toString(),
        QUrl::fromLocalFile(dir.filePath(QStringLiteral("wide.png"))).toString(),
        QUrl::fromLocalFile(text.fileName()).toString(),
        QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.png"))).toString(),
        QStringLiteral("data:image/png;base64,iVBORw0KGgo="),
        QStringLiteral("ftp://127.0.0.1/cover.png"),
        QString(cover).replace(QStringLiteral("file://"), QStringLiteral("file://otherhost")),
        QString(cover).replace(QStringLiteral("file://"), QStringLiteral("http://127.0.0.1")),
    };
    for (const QString &url : refused) {
        const size_t before = delegate.reports.size();
        SetArtUrl(QStringLiteral("spotify"), url);
        ASSERT_TRUE(qttest::WaitFor([&] { return delegate.reports.size() > before; }, 30000))
            << url.toStdString();
        qttest::WaitFor([] { return false; }, 100);
        EXPECT_FALSE(delegate.reports.back().hasArtwork) << url.toStdString();
        EXPECT_TRUE(delegate.reports.back().raw.isEmpty()) << url.toStdString();
    }
    // A regular image file is read.
    SetArtUrl(QStringLiteral("spotify"), cover);
    ASSERT_TRUE(delegate.WaitFor([](const Report &r) { return r.hasArtwork; }));
    EXPECT_EQ(delegate.reports.back().raw, Cover());
    EXPECT_EQ(controller.activeItem()->rawArtworkURL, cover);
}

namespace {

// A player that never answers leaves the tray responsive: the controller is
// made at once, and a click is handled while the query still waits.
TEST_F(Music, AHungPlayerDoesNotHoldUpTheTray)
{
    StartStandIn(QStringLiteral("hung"), QStringLiteral("Song"), QString(), QStringLiteral("Hung"));
    QPushButton button(QStringLiteral("Tray"));
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
    auto controller = std::make_unique<MVMusicController>();
    MVMusicItem *hung = nullptr;
    for (MVMusicItem *item : controller->items())
        if (item->bundleIdentifier.endsWith(QLatin1String(".hung"))) hung = item;
    ASSERT_NE(hung, nullptr);
    ASSERT_GT(hung->pendingCalls(), 0) << "the query is sent and not answered";
    // A click arriving through the event loop, as the pointer's would.
    QTimer::singleShot(0, &button, [&] { QTest::mouseClick(&button, Qt::LeftButton); });
    ASSERT_TRUE(qttest::WaitFor([&] { return clicks == 1; }));
    EXPECT_GT(hung->pendingCalls(), 0) << "the click waited for the player";
    // Control calls do not wait either.
    const int before = hung->pendingCalls();
    hung->play();
    EXPECT_EQ(hung->pendingCalls(), before + 1);
    // Going away with calls pending is safe: their answers find nobody.
    controller.reset();
    QTest::qWait(100);
}

} // namespace
