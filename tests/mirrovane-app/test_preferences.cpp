// The preferences window over the settings manager and a stand-in engine:
// every control stores its value and then reaches the engine, the stored
// values come back when the window loads, Portuguese is "pt", the Remote
// section is chosen by index with its toolbar item and top edge, and removing
// the only paired remote empties the table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>

#include <functional>

#include "Mirrovane/MVSettingsManager.h"
#include "fakes.h"
#include "mirrovane-app/AppDelegate.h"
#include "mirrovane-app/MVPreferencesWindowController.h"
#include "qt-test/qt_test_support.h"
#include "twfoundation/logger/TWLog.h"

namespace {
MVSettingsManager &Settings()
{
    return *MVSettingsManager::sharedManager();
}

// Clicks a check box on its box (its middle may lie past a short label).
void Click(QCheckBox *box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

void Choose(QComboBox *box, const QString &text)
{
    const int index = box->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    box->setCurrentIndex(index);
    Q_EMIT box->activated(index);
}
} // namespace

TEST(AppPreferences, EachControlStoresThenReachesTheEngine)
{
    Settings().setForce720p(false);
    Settings().setUseHardwareAcceleration(true);
    Settings().setEnableStatsTracking(true);
    FakeEngine engine;
    MVPreferencesWindowController window(&Settings(), &engine);
    window.show();
    const struct {
        const char *what;
        std::function<void()> act;
        std::function<QVariant()> stored;
        QVariant expectedStored;
        QString expectedCall;
    } cases[] = {
        {"mirroring quality", [&] { window.mirrVideoQualitySlider()->setValue(3); },
         [] { return QVariant(Settings().mirroringVideoQuality()); }, 3, "mirroringVideoQuality(3)"},
        {"frame rate", [&] { window.mirrFrameRateSlider()->setValue(24); },
         [] { return QVariant(double(Settings().mirroringFrameRate())); }, 24.0, "mirroringFrameRate(24)"},
        {"media quality", [&] { window.mediaQualitySlider()->setValue(1); },
         [] { return QVariant(Settings().mediaVideoQuality()); }, 1, "mediaVideoQuality(1)"},
        {"force 720p", [&] { Click(window.btnForce720p()); },
         [] { return QVariant(Settings().force720p()); }, true, "force720p(1)"},
        {"subtitles on", [&] { Choose(window.btnSubtitles(), "On"); },
         [] { return QVariant(Settings().subtitleState()); }, 1, "subtitleState(1)"},
        {"subtitles off", [&] { Choose(window.btnSubtitles(), "Off"); },
         [] { return QVariant(Settings().subtitleState()); }, 0, "subtitleState(0)"},
        {"subtitles receiver default", [&] { Choose(window.btnSubtitles(), "Receiver Default"); },
         [] { return QVariant(Settings().subtitleState()); }, 2, "subtitleState(2)"},
        {"French", [&] { Choose(window.btnSubLanguage(), QStringLiteral("Français")); },
         [] { return QVariant(Settings().subtitleLanguage()); }, "fr", "subtitleLanguage(fr)"},
        {"Portuguese", [&] { Choose(window.btnSubLanguage(), QStringLiteral("Português")); },
         [] { return QVariant(Settings().subtitleLanguage()); }, "pt", "subtitleLanguage(pt)"},
        {"hardware acceleration", [&] { Click(window.btnUseHardwareAcceleration()); },
         [] { return QVariant(Settings().useHardwareAcceleration()); }, false, "hardwareAcceleration(0)"},
        {"statistics", [&] { Click(window.btnEnableStatsTracking()); },
         [] { return QVariant(Settings().enableStatsTracking()); }, false, "statTracking(0)"},
        {"remote control", [&] { Click(window.btnAllowRemote()); },
         [&] { return QVariant(engine.remoteEnabled); }, true, "remoteEnabled(1)"},
    };
    for (const auto &c : cases) {
        engine.calls.clear();
        c.act();
        EXPECT_EQ(c.stored(), c.expectedStored) << c.what;
        EXPECT_EQ(engine.calls, QStringList({c.expectedCall})) << c.what;
    }

    // Logging changes the logger at once; the engine hears nothing.
    engine.calls.clear();
    for (const auto &[text, level] : {std::pair{"Verbose", 100}, {"Debug", 200}, {"Info", 300}}) {
        Choose(window.btnAdvancedLogging(), QString::fromLatin1(text));
        EXPECT_EQ(Settings().logLevel(), level);
        EXPECT_EQ(TWLogGetLevel(), TWLogLevel(level));
    }
    EXPECT_TRUE(engine.calls.isEmpty());
}

TEST(AppPreferences, StoredValuesComeBack)
{
    FakeEngine engine;
    engine.remoteEnabled = true;
    const struct {
        qint64 logLevel;
        int logIndex;
        const char *language;
        const char *shown;
        const char *storedAfter;
    } cases[] = {
        {300, 2, "fr", "Français", "fr"},
        {100, 0, "pr", "Português", "pt"}, // earlier versions stored "pr"
        {200, 1, "xx", "English", "en"},   // not a language of the table
        {7, 2, "pt", "Português", "pt"},
    };
    for (const auto &c : cases) {
        Settings().setLogLevel(c.logLevel);
        Settings().setSubtitleLanguage(QString::fromLatin1(c.language));
        Settings().setMirroringVideoQuality(1);
        Settings().setSubtitleState(0);
        MVPreferencesWindowController window(&Settings(), &engine);
        EXPECT_EQ(window.btnAdvancedLogging()->currentIndex(), c.logIndex) << c.logLevel;
        EXPECT_EQ(window.btnSubLanguage()->currentText(), QString::fromUtf8(c.shown)) << c.language;
        EXPECT_EQ(Settings().subtitleLanguage(), QString::fromLatin1(c.storedAfter));
        EXPECT_EQ(window.mirrVideoQualitySlider()->value(), 1);
        EXPECT_EQ(window.btnSubtitles()->currentIndex(), 0);
        EXPECT_TRUE(window.btnAllowRemote()->isChecked());
        // Loading the values sends nothing to the engine.
        EXPECT_TRUE(engine.calls.isEmpty());
    }
}

TEST(AppPreferences, SectionByIndexAndTheRemoteTable)
{
    FakeEngine *engine = nullptr;
    AppDelegate::Factories factories;
    factories.makeEngine = [&engine](AppDelegate &) {
        auto made = std::make_unique<FakeEngine>();
        engine = made.get();
        engine->remotes = {{3, QStringLiteral("Ann's phone"), QStringLiteral("12/01/2026"), QStringLiteral("10:00")}};
        return std::unique_ptr<MVAppEngine>(std::move(made));
    };
    AppDelegate app(std::move(factories));
    app.start();
    app.showPreferencesWindow(0);
    MVPreferencesWindowController *window = app.preferencesWindowController();
    ASSERT_NE(window, nullptr);
    window->move(100, 120);
    ASSERT_TRUE(qttest::WaitFor([&] { return window->frameGeometry().top() == 120; }));
    const QSize mirroringSize = window->size();

    app.showPreferencesWindow(2);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Remote"));
    EXPECT_EQ(window->presentedView(), window->remoteSection());
    EXPECT_TRUE(window->tbiRemote()->isChecked());
    EXPECT_FALSE(window->tbiMirroring()->isChecked());
    EXPECT_EQ(window->toolbarImageName(window->tbiRemote()), QStringLiteral("Remote-Section-Blue"));
    EXPECT_EQ(window->toolbarImageName(window->tbiMirroring()), QStringLiteral("Mirroring-Section"));
    EXPECT_NE(window->size(), mirroringSize);
    EXPECT_TRUE(qttest::WaitFor([&] { return window->frameGeometry().top() == 120; }))
        << window->frameGeometry().top();
    EXPECT_TRUE(window->pinlinkCodeTextField()->text().startsWith(QStringLiteral("Pin Link Code®: ")));
    EXPECT_TRUE(window->computerNameTextField()->text().startsWith(QStringLiteral("Computer Name: ")));

    // A larger index only shows the window.
    app.showPreferencesWindow(7);
    EXPECT_EQ(window->presentedView(), window->remoteSection());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Mirroring")); // showWindow's title

    // Statistics reach the visible window only.
    app.showStats(QStringLiteral("fps 30"));
    EXPECT_EQ(window->statsLabel()->text(), QStringLiteral("fps 30"));

    QTableWidget *table = window->remotesTableView();
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->rowHeight(0), 50);
    auto *row = qobject_cast<MVConnectedRemoteTableViewCell *>(table->cellWidget(0, 0));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->titleLabel()->text(), QStringLiteral("Ann's phone"));
    EXPECT_EQ(row->subtitleLabel()->text(), QStringLiteral("Last connected 12/01/2026 at 10:00"));
    EXPECT_EQ(row->remoteId(), 3);
    // The Remove button sits at the right edge, vertically centred.
    EXPECT_EQ(row->btnRemove()->geometry(), QRect(row->width() - 102, 13, 90, 24));

    qttest::Keep(qttest::Render(window, 1.0, window->palette().color(QPalette::Window)), "preferences-remote-row");
    {
        // The rows keep their own white over a dark desktop palette.
        const QColor text(0xe8, 0xe8, 0xe8), button(0x3a, 0x3a, 0x3d);
        QPalette dark(text, button, button.lighter(130), button.darker(130), button.darker(110), text, Qt::white,
                      QColor(0x1e, 0x1e, 0x20), QColor(0x2b, 0x2b, 0x2e));
        const QPalette light = QApplication::palette();
        QApplication::setPalette(dark);
        QCoreApplication::processEvents();
        const QImage shot = qttest::Render(window, 1.0, window->palette().color(QPalette::Window));
        qttest::Keep(shot, "preferences-remote-row-dark");
        const QPoint title = row->titleLabel()->mapTo(window, row->titleLabel()->rect().center());
        EXPECT_TRUE(qttest::Near(qttest::Pixel(shot, row->mapTo(window, QPoint(row->width() - 120, 3)).x(),
                                               row->mapTo(window, QPoint(0, 3)).y()),
                                 Qt::white))
            << title.x();
        QApplication::setPalette(light);
    }
    QTest::mouseClick(row->btnRemove(), Qt::LeftButton);
    EXPECT_EQ(engine->calls.last(), QStringLiteral("unpair(3)"));
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(window->numberOfRowsInTableView(), 0);
    qttest::Keep(qttest::Render(window, 1.0, window->palette().color(QPalette::Window)), "preferences-remote");
    window->btnGeneralSectionPress();
    qttest::Keep(qttest::Render(window, 1.0, window->palette().color(QPalette::Window)), "preferences-general");
    window->btnMediaSectionPress();
    qttest::Keep(qttest::Render(window, 1.0, window->palette().color(QPalette::Window)), "preferences-media");
    window->btnMirroringSectionPress();
    qttest::Keep(qttest::Render(window, 1.0, window->palette().color(QPalette::Window)), "preferences-mirroring");
}
