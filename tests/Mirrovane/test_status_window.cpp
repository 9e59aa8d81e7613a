// The status window's content, tray and icon, offscreen with a fake facade.
#include <gtest/gtest.h>

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>
#include <type_traits>

#include "Mirrovane/MVAdvancedDeviceCell.h"
#include "Mirrovane/MVPinlinkCell.h"
#include "Mirrovane/MVSliders.h"
#include "Mirrovane/MVStatusItemConnectionView.h"
#include "Mirrovane/MVStatusItemTableViewCell.h"
#include "Mirrovane/MVStatusItemView.h"
#include "Mirrovane/MVStatusItemWindowController.h"
#include "Mirrovane/MVStatusWindowTableView.h"
#include "apple-common/TWClock.h"
#include "Mirrovane/scene_checks.h"
#include "apple-common/TWStatusAppearance.h"
#include "mirrovane-common/MVConnectionController.h"
#include "qt-test/qt_test_support.h"
#include "status_window_fakes.h"

extern "C" const char *mv_screenshots_dir(void); // MV_SCREENSHOTS_DIR (the build writes it)

namespace {

constexpr bool kRecordHoldsErrorType = !std::is_same_v<decltype(MVDevice::hasError), bool>;

QStringList Titles(const std::vector<TWTableViewCellRef> &rows)
{
    QStringList titles;
    for (const auto &row : rows) {
        // Source and receiver rows show their text in their own label.
        auto *item = qobject_cast<MVStatusItemTableViewCell *>(row.get());
        titles << (item ? item->label()->text() : row->title());
    }
    return titles;
}

MVStatusItemTableViewCell *Row(const std::vector<TWTableViewCellRef> &rows, size_t i)
{
    return qobject_cast<MVStatusItemTableViewCell *>(rows.at(i).get());
}

// Qt's warnings while the fixture lives, each a failure of the test (a
// connect on a missing object only logs one).
struct QtWarningsFail {
    QtWarningsFail() { previous = qInstallMessageHandler(&Handle); }
    ~QtWarningsFail() { qInstallMessageHandler(previous); }
    static void Handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type == QtWarningMsg || type == QtCriticalMsg) ADD_FAILURE() << "Qt: " << message.toStdString();
    }
    QtMessageHandler previous = nullptr;
};

struct StatusFixture : ::testing::Test {
    // The view is made by each test once the fake holds what it needs.
    MVStatusWindowTableView &View()
    {
        if (!view) {
            view = std::make_unique<MVStatusWindowTableView>(QRectF(0, 0, 318, 509), &facade);
            view->resize(318, 509);
        }
        return *view;
    }
    void Drain() { QCoreApplication::processEvents(); }

    QtWarningsFail warnings;
    TWScopedManualClock clock;
    FakeFacade facade;
    std::unique_ptr<MVStatusWindowTableView> view;
};

// Source list order and the heights the window is sized from.
TEST_F(StatusFixture, ContentsAndHeights)
{
    struct Case {
        int displays, receivers;
        bool reachable;
        double staticHeight, contentHeight, firstReceiverHeight;
        const char *firstReceiver;
    } cases[] = {
        {1, 0, true, 274, 550, 28, "Searching for devices..."},
        {1, 0, false, 274, 550, 44,
         "No network connection detected. Connect to a network to discover nearby receivers."},
        {7, 3, true, 442, 636, 28, "Receiver 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.firstReceiver);
        FakeFacade fake;
        fake.reachable = c.reachable;
        fake.AddDisplays(c.displays);
        for (int i = 0; i < c.receivers; ++i)
            fake.AddDevice(("Receiver " + std::to_string(i)).c_str(), kMVDeviceTypeAppleTV, 0x7);
        MVStatusWindowTableView v(QRectF(0, 0, 318, 509), &fake);
        v.updateContentHeight();
        EXPECT_EQ(v.getStaticTableViewHeight(), c.staticHeight);
        EXPECT_EQ(v.contentHeight(), c.contentHeight);
        ASSERT_EQ(v.items().size(), (size_t)std::max(1, c.receivers));
        EXPECT_EQ(Titles(v.items())[0], QString::fromUtf8(c.firstReceiver));
        EXPECT_EQ(v.tableViewHeightOfRow(v.tableView(), 0), c.firstReceiverHeight);
        EXPECT_EQ(v.staticTableView()->numberOfRows(), 7 + c.displays);
    }
    facade.AddDisplays(1);
    EXPECT_EQ(Titles(View().staticItems()),
              QStringList({"From", "Display 1", "Extend Desktop (1920 x 1080)", "Application", "Audio Only", "Media",
                           "To", QString()}));
}

// Display rows follow the display list without a rebuild: a new display
// adds one row after the others, one that keeps its number keeps its row,
// an unplugged one loses its row.
TEST_F(StatusFixture, DisplayRowsFollowTheDisplays)
{
    facade.AddDisplays(1);
    View();
    TWTableViewCell *first = view->staticItems()[1].get();
    facade.AddDisplays(1);
    facade.displayList[1] = MVDisplay{101, "Projector", 1280, 720, 1920, 0, false};
    facade.displayList[0].name = "Renamed";
    view->refreshStaticCells();
    EXPECT_EQ(Titles(view->staticItems()).mid(0, 4),
              QStringList({"From", "Display 1", "Projector", "Extend Desktop (1920 x 1080)"}));
    EXPECT_EQ(view->staticItems()[1].get(), first);
    EXPECT_EQ(view->staticItems()[1]->tagObject().value<MVDisplay>().name, "Renamed");
    EXPECT_EQ(view->staticTableView()->numberOfRows(), 9);
    EXPECT_EQ(view->getStaticTableViewHeight(), 302);
    facade.displayList.pop_back();
    view->refreshStaticCells();
    EXPECT_EQ(Titles(view->staticItems()).mid(0, 3),
              QStringList({"From", "Display 1", "Extend Desktop (1920 x 1080)"}));
    EXPECT_EQ(view->staticTableView()->numberOfRows(), 8);
}

// The longest source names the program gives fit their rows at the
// window's width, plain and in the chosen row's semibold.
TEST_F(StatusFixture, SourceNamesFitTheirRows)
{
    facade.AddDisplays(2);
    facade.displayList[0].name = "Display 1 (1920 x 1080)";
    facade.displayList[1].name = "Display 2 (3840 x 2160)";
    View();
    int checked = 0;
    for (const auto &item : view->staticItems()) {
        auto *row = qobject_cast<MVStatusItemTableViewCell *>(item.get());
        if (!row || row->style() > 2) continue;
        for (bool chosen : {false, true}) {
            row->setIsChecked(chosen);
            auto *label = qobject_cast<MVStatusRowLabel *>(row->label());
            ASSERT_NE(label, nullptr);
            const QString text = label->text();
            EXPECT_EQ(label->shownText(), text) << (chosen ? "chosen" : "plain");
            EXPECT_LE(QFontMetrics(label->shownFont()).horizontalAdvance(text), label->contentsRect().width())
                << text.toStdString() << (chosen ? " (chosen)" : "");
            checked += text.contains(QStringLiteral("x 1080")) || text.contains(QStringLiteral("x 2160"));
        }
    }
    EXPECT_EQ(checked, 6) << "two displays and the extended desktop, both ways";
}

// The captured content went away: audio only disconnects everything; media,
// an application or a window fall back to the first display; a display
// stays as it is.
TEST_F(StatusFixture, LostContent)
{
    struct Case {
        bool audioOnly, media;
        int32_t type;
        int disconnects;
        uint32_t display;
    } cases[] = {{true, false, kMVCaptureTypeDisplay, 1, 0},
                 {false, true, kMVCaptureTypeDisplay, 0, 100},
                 {false, false, kMVCaptureTypeApplication, 0, 100},
                 {false, false, kMVCaptureTypeWindow, 0, 100},
                 {false, false, kMVCaptureTypeExtendedDesktop, 0, 0}};
    for (const Case &c : cases) {
        FakeFacade fake;
        fake.AddDisplays(2);
        fake.audioOnly = c.audioOnly;
        fake.media = c.media;
        fake.captureType = c.type;
        MVStatusWindowTableView v(QRectF(0, 0, 318, 509), &fake);
        fake.selectedDisplay = 0;
        v.connectionControllerLostContent(&fake, QString());
        EXPECT_EQ(fake.disconnectAlls, c.disconnects) << c.type;
        EXPECT_EQ(fake.selectedDisplay, c.display) << c.type;
    }
}

// A burst of list updates (from an engine thread) rebuilds the receivers
// once, 0.1 s after the last; while the window is hidden, never.
TEST_F(StatusFixture, ListUpdatesAreCoalescedAndDroppedWhileHidden)
{
    View();
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "visible");
        hidden ? view->statusWindowWillHide() : view->statusWindowWillShow();
        const int before = view->receiverRebuilds();
        for (int i = 0; i < 10; ++i) {
            std::thread([this] { view->connectionControllerDeviceListDidUpdate(&facade); }).join();
            Drain();
            clock.clock.advance(0.009);
        }
        EXPECT_EQ(view->receiverRebuilds(), before);
        clock.clock.advance(0.1);
        EXPECT_EQ(view->receiverRebuilds(), before + (hidden ? 0 : 1));
    }
}

// The row's style by device type; an unknown type keeps the style it had.
TEST_F(StatusFixture, ReceiverStyles)
{
    struct Case {
        int32_t type;
        uint32_t protocols;
        int style;
    } cases[] = {{0, 0, 9},  {1, 0, 10}, {2, 0, 11}, {3, 0, 9},   {4, 0, 8},   {5, 0x15, 7}, {5, 0x05, 6},
                 {6, 0, 9},  {7, 0, 12}, {8, 0, 5},  {9, 0x8, 13}, {10, 0, 14}, {11, 0, 15}, {12, 0, 16},
                 {13, 0, 17}};
    for (const Case &c : cases) {
        MVDevice *d = facade.AddDevice("R", c.type, c.protocols);
        auto row = View().cellForDevice(d);
        EXPECT_EQ(row->style(), c.style) << "type " << c.type << " protocols " << c.protocols;
    }
    MVDevice *odd = facade.AddDevice("Odd", 14, 0);
    auto row = view->cellForDevice(odd);
    row->setStyle(13);
    view->updateCellForDevice(row.get(), odd);
    EXPECT_EQ(row->style(), 13);
}

// A receiver whose sound is missing beside its picture (6: the sound was
// lost; 7: the system's audio could not be recorded) shows the sound's alert
// on its audio button, which answers with the error's alert (the facade's,
// with Reconnect) instead of switching the sound. In audio only the sound is
// all there is: the row shows a failure, and its error button the alert.
TEST_F(StatusFixture, AudioErrorShowsOnTheAudioButtonAndAsErrorInAudioOnly)
{
    if (!kRecordHoldsErrorType) GTEST_SKIP() << "the receiver record carries no error type yet";
    for (const int32_t type : {kMVConnectionErrorAudio, kMVConnectionErrorAudioCapture}) {
        SCOPED_TRACE(type);
        FakeFacade fake;
        MVDevice *d = fake.AddDevice("TV", kMVDeviceTypeAppleTV, 0x7, type);
        d->isActive = d->mirroringConnected = true;
        MVStatusWindowTableView v(QRectF(0, 0, 318, 509), &fake);
        MVStatusItemTableViewCell *row = Row(v.items(), 0);
        EXPECT_TRUE(row->isAudioError());
        EXPECT_FALSE(row->isError());
        EXPECT_TRUE(row->isMirroring());
        EXPECT_TRUE(row->btnAudio()->isEnabled());
        EXPECT_EQ(row->audioImageName(), QStringLiteral("Error-Alert-Audio"));
        const int audio = row->audioState();
        v.btnToggleDeviceAudioPress(row);
        EXPECT_EQ(fake.errorsShown, std::vector<int32_t>({type}));
        EXPECT_EQ(row->audioState(), audio) << "the sound is not switched";

        fake.audioOnly = true;
        v.reloadData();
        row = Row(v.items(), 0);
        EXPECT_TRUE(row->isError());
        EXPECT_FALSE(row->isAudioError());
        v.btnDeviceErrorPress(row);
        EXPECT_EQ(fake.errorsShown, std::vector<int32_t>({type, type}));
    }
}

// Media mode: receivers that cannot play media are disabled, a connected
// receiver's audio button too; the settings submenu's underscan row shows
// for Cast-only receivers that are not speakers, never in audio only.
TEST_F(StatusFixture, ModesAndReceiverSettings)
{
    MVDevice *speaker = facade.AddDevice("Speaker", kMVDeviceTypeSpeaker, kMVDeviceProtocolAirPlayAudio);
    MVDevice *tv = facade.AddDevice("TV", kMVDeviceTypeAppleTV, 0x7);
    tv->mirroringConnected = true;
    facade.media = true;
    View();
    EXPECT_FALSE(Row(view->items(), 0)->enabled());
    EXPECT_TRUE(Row(view->items(), 1)->enabled());
    EXPECT_FALSE(Row(view->items(), 1)->btnAudio()->isEnabled());
    EXPECT_EQ(Row(view->items(), 1)->submenu(), nullptr); // no settings in media mode
    (void)speaker;

    struct Case {
        uint32_t protocols;
        int32_t type;
        bool audioOnly, underscan;
    } cases[] = {{0x88, kMVDeviceTypeCast, false, true},
                 {0x0C, kMVDeviceTypeCast, false, false},
                 {0x88, kMVDeviceTypeSpeaker, false, false},
                 {0x88, kMVDeviceTypeCast, true, false}};
    facade.media = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocols);
        facade.audioOnly = c.audioOnly;
        MVDevice *cast = facade.AddDevice("Cast", c.type, c.protocols);
        cast->mirroringConnected = true;
        cast->underscan = 0.1f;
        view->reloadData();
        auto *row = Row(view->items(), view->items().size() - 1);
        ASSERT_NE(row->submenu(), nullptr);
        auto *settings = qobject_cast<MVAdvancedDeviceCell *>(row->submenu()->itemAtIndex(0));
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(settings->showingUnderscanSlider(), c.underscan);
        if (c.underscan) {
            EXPECT_NEAR(settings->underscanSlider()->doubleValue(), 0.1, 1e-6);
        }
    }
}

// A drag of the media slider seeks once, 0.1 s after its last move, to the
// last value; a value past the duration is sent but not shown.
TEST_F(StatusFixture, MediaSliderDragSeeksOnce)
{
    View();
    std::thread([this] { view->connectionControllerDidUpdateStatus(&facade, true, true, true, 50, 5, nullptr, 2); })
        .join();
    // The values arrive with the main thread's call, not before.
    EXPECT_EQ(view->mediaDuration(), 0);
    Drain();
    EXPECT_EQ(view->mediaDuration(), 50);
    EXPECT_TRUE(view->mediaSeekEnabled());
    MVMediaSlider *slider = view->connectionView()->mediaSlider();
    slider->setRange(0, 100);
    for (double v = 10; v <= 60; v += 5) {
        slider->setDoubleValue(v);
        view->btnMediaSliderChanged();
        clock.clock.advance(0.02);
    }
    EXPECT_TRUE(facade.seeks.empty());
    clock.clock.advance(0.1);
    EXPECT_EQ(facade.seeks, std::vector<double>({60}));
    // 55 and 60 are past the 50-s duration: the panel kept 50.
    EXPECT_EQ(view->connectionView()->durationLabel()->title(),
              MVStatusItemConnectionView::durationText(50, 50, view->connectionView()->reverseDuration()));
}

TEST_F(StatusFixture, VolumeSliderSendsDecibels)
{
    View();
    MVAudioSlider *slider = view->connectionView()->audioSlider();
    EXPECT_EQ(slider->doubleValue(), 15); // -15 dB
    for (double v : {30.0, 0.0}) {
        slider->setDoubleValue(v);
        view->btnAudioSliderChanged();
    }
    EXPECT_EQ(facade.volumes, std::vector<float>({0, -30}));
}

// Typing upper-cases; Return connects a new receiver row; Tab does not; a
// code the facade takes itself adds no row; the field is emptied.
TEST_F(StatusFixture, PinlinkField)
{
    View().show();
    TWTextField *field = view->pinlinkCell()->textField();
    field->setFocus();
    QTest::keyClicks(field, "ab");
    EXPECT_EQ(field->text(), QStringLiteral("AB"));
    QTest::keyClick(field, Qt::Key_Tab);
    EXPECT_TRUE(facade.codes.isEmpty());
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(facade.codes, QStringList({"AB"}));
    ASSERT_EQ(facade.connects.size(), 1u);
    EXPECT_EQ(view->items().size(), 1u); // the placeholder went
    auto *row = Row(view->items(), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isConnecting());
    EXPECT_EQ(row->tagPointer(), facade.connects[0]);
    EXPECT_EQ(facade.connects[0]->referenceCount.load(), 1); // the row's own
    EXPECT_TRUE(field->text().isEmpty());

    facade.pinlinkAnswers = false;
    QTest::keyClicks(field, "2rkf1hn");
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(facade.codes.last(), QStringLiteral("2RKF1HN"));
    EXPECT_EQ(view->items().size(), 1u);
    EXPECT_TRUE(field->text().isEmpty());
}

// Receiver rows keep their record alive while they exist.
TEST_F(StatusFixture, ReceiverRowsHoldTheirRecord)
{
    MVDevice *d = facade.AddDevice("TV", kMVDeviceTypeAppleTV, 0x7);
    MVDeviceRetain(d); // the test's look at the count
    View();
    EXPECT_EQ(d->referenceCount.load(), 3);
    view->reloadData(); // the same record: the row is reused
    EXPECT_EQ(d->referenceCount.load(), 3);
    TWTableViewCellRef kept = view->items()[0];
    facade.deviceList.clear();
    MVDeviceRelease(d); // the fake's
    view->reloadData();
    EXPECT_EQ(d->referenceCount.load(), 2); // the table may still show the row
    EXPECT_EQ(Titles({kept})[0], QStringLiteral("TV"));
    kept.reset();
    view->tableView()->reloadData();
    EXPECT_EQ(d->referenceCount.load(), 1);
    MVDeviceRelease(d);
}

// The Applications submenu: one window mirrors the application; three get a
// window submenu with "All Windows"; nameless windows of a nameless
// application are "<Unknown>".
TEST_F(StatusFixture, ApplicationsMenu)
{
    facade.AddApp("Editor", {"main"});
    facade.AddApp("Viewer", {"one", "", "three"});
    facade.AddApp("", {"", ""});
    auto menu = View().buildApplicationsMenu();
    ASSERT_EQ(menu->items().size(), 3u);
    EXPECT_EQ(menu->items()[0]->submenu(), nullptr);
    menu->items()[0]->sendAction();
    EXPECT_EQ(facade.mirrored, std::vector<std::string>({"app:Editor"}));

    TWContextMenu *windows = menu->items()[1]->submenu();
    ASSERT_NE(windows, nullptr);
    EXPECT_EQ(Titles(windows->items()), QStringList({"one", "Viewer", "three", QString(), "All Windows"}));
    EXPECT_EQ(windows->items()[3]->cellStyle(), kTWTableViewCellStyleSeparator);
    windows->items()[2]->sendAction();
    windows->items()[4]->sendAction();
    EXPECT_EQ(facade.mirrored, std::vector<std::string>({"app:Editor", "window:three", "app:Viewer"}));
    EXPECT_EQ(Titles(menu->items()[2]->submenu()->items()).mid(0, 2), QStringList({"<Unknown>", "<Unknown>"}));

    // An item made before the list was refreshed finds nothing once its
    // application is gone.
    MVApplicationListFree(facade.apps);
    menu->items()[0]->sendAction();
    EXPECT_EQ(facade.mirrored.size(), 3u);
}

TEST_F(StatusFixture, MediaMenuWithAndWithoutRecents)
{
    View();
    TWContextMenu *menu = view->mediaMenu();
    EXPECT_EQ(Titles(menu->items()), QStringList({"Open...", QString(), "Clear Menu"}));
    EXPECT_FALSE(menu->items()[2]->enabled());
    facade.recents = {"/media/a/film.mkv", "/media/b/song.mp3"};
    view->menuWillOpen(menu);
    EXPECT_EQ(Titles(menu->items()),
              QStringList({"Open...", QString(), "film.mkv", "song.mp3", QString(), "Clear Menu"}));
    EXPECT_TRUE(menu->items()[5]->enabled());
    EXPECT_EQ(view->mediaCell()->submenu(), menu);
}

// ---------------------------------------------------------------------------
// The tray and the icon

struct TrayFixture : ::testing::Test {
    TrayFixture() : icon(&tray), controller(&icon, &facade) {}
    TWScopedManualClock clock;
    FakeFacade facade;
    FakeApplication app;
    QSystemTrayIcon tray;
    MVStatusItemView icon;
    MVStatusItemWindowController controller;
};

TEST_F(TrayFixture, RemoteIndicator)
{
    EXPECT_EQ(controller.remoteIconName(), QStringLiteral("Remote-Off"));
    EXPECT_EQ(qttest::ShownToolTip(controller.remoteButton()->toolTip()), QStringLiteral("No remote connected"));
    const int updates = controller.remoteIconUpdates();
    controller.setRemoteCount(1);
    EXPECT_EQ(controller.remoteIconName(), QStringLiteral("Remote-On"));
    controller.setRemoteCount(1);
    EXPECT_EQ(controller.remoteIconUpdates(), updates + 1) << "the same count: no redraw";
    // The phone's own name shows as it is, markup and entities included.
    for (const char *name : {"<b>Ann's</b> phone", "Tom & Jerry", "\"Pixel\" 7", "&lt;tag&gt;", "Phone"}) {
        controller.setRemoteName(QString::fromUtf8(name));
        EXPECT_EQ(qttest::ShownToolTip(controller.remoteButton()->toolTip()),
                  QStringLiteral("Remote Connected: ") + QString::fromUtf8(name));
    }
    controller.setRemoteCount(0);
    controller.setRemoteName(QString());
    EXPECT_EQ(controller.remoteIconName(), QStringLiteral("Remote-Off"));
    EXPECT_EQ(qttest::ShownToolTip(controller.remoteButton()->toolTip()), QStringLiteral("No remote connected"));
}

TEST_F(TrayFixture, GearMenuAndActions)
{
    controller.btnSettingsPress();
    ASSERT_NE(controller.settingsMenu(), nullptr);
    EXPECT_EQ(Titles(controller.settingsMenu()->items()),
              QStringList({"Preferences...", "About Mirrovane 3®...", "Help & Support", QString(), "Quit Mirrovane 3"}));
    controller.settingsMenu()->items()[4]->sendAction();
    EXPECT_EQ(app.terminated, 1);
    controller.remoteButtonPress();
    EXPECT_EQ(app.preferences, std::vector<int>({2}));
}

// ---------------------------------------------------------------------------
// What a person sees of the tray, in both themes at device pixel ratios 1
// and 2, over the tray's own background.

struct Look {
    bool dark;
    double ratio;
};
const Look kLooks[] = {{false, 1}, {false, 2}, {true, 1}, {true, 2}};

std::string Name(const Look &look)
{
    return std::string(look.dark ? "dark" : "light") + " x" + std::to_string((int)look.ratio);
}

void SetTheme(bool dark)
{
    TWStatusAppearance::setSystemThemeOverride(dark ? TWSystemThemeOverride::Dark : TWSystemThemeOverride::Light);
    TWStatusAppearance::sharedAppearance()->systemInterfaceUIThemeChangedNotification();
}

// The colour most pixels of the rect have: what lies behind a line-art icon.
QColor Behind(const QImage &image, QRect rect)
{
    std::map<QRgb, int> counts;
    rect = rect.intersected(image.rect());
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto &a, const auto &b) { return a.second < b.second; });
    return QColor::fromRgba(most->first);
}

// Pixels of the rect that differ between two renders by more than a faint
// blend (any channel by 24 or more).
int Differing(const QImage &a, const QImage &b, QRect rect)
{
    int n = 0;
    rect = rect.intersected(a.rect());
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor p = qttest::Pixel(a, x, y), q = qttest::Pixel(b, x, y);
            n += std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                           std::abs(p.blue() - q.blue())}) >= 24;
        }
    return n;
}

struct TrayLookFixture : TrayFixture {
    ~TrayLookFixture() override { SetTheme(false); }
    QImage Shot(double ratio) { return qttest::Render(controller.panel(), ratio); }
    QRect Where(const QWidget *w, double ratio) { return scenecheck::DeviceRect(w, controller.panel(), ratio); }
    MVStatusItemConnectionView *Panel() { return controller.tableView()->connectionView(); }
};

// With nothing to offer, a source row's submenu says so on one disabled
// line (Application), or the row shows no arrow (Audio Only): hovering never
// opens an empty window. The arrow comes back with the first audio input.
TEST_F(TrayLookFixture, SubmenusWithNothingToOffer)
{
    MVStatusWindowTableView *view = controller.tableView();
    MVStatusItemTableViewCell *application = view->applicationCell();
    TWContextMenu *apps = application->submenu();
    ASSERT_NE(apps, nullptr);
    EXPECT_TRUE(application->showDisclosure());
    ASSERT_EQ(apps->items().size(), 1u);
    EXPECT_EQ(apps->items()[0]->title(), QStringLiteral("No Applications"));
    EXPECT_FALSE(apps->items()[0]->enabled());
    application->showSubmenu();
    ASSERT_TRUE(apps->isShowing());
    qttest::Keep(qttest::Render(apps->controller()->window(), 2), "no-applications-menu");
    const QRectF shown = apps->windowRect();
    EXPECT_GE(shown.height(), apps->RowHeight(apps->items()[0].get())) << "a line, not a sliver";
    EXPECT_GE(shown.width(), TWTableViewCell::cellWidthWithText(QStringLiteral("No Applications")));
    application->hideSubmenu();

    MVStatusItemTableViewCell *audio = view->audioOnlyCell();
    EXPECT_EQ(audio->submenu(), nullptr);
    EXPECT_FALSE(audio->showDisclosure()) << "no arrow that opens nothing";

    facade.inputs = {MVAudioDevice{"Built-in Microphone", 1, 1}};
    view->connectionControllerUpdatedAudioInputDevices(&facade);
    ASSERT_NE(audio->submenu(), nullptr);
    EXPECT_TRUE(audio->showDisclosure());
    EXPECT_EQ(Titles(audio->submenu()->items()), QStringList({"Built-in Microphone"}));
    facade.inputs.clear();
    view->connectionControllerUpdatedAudioInputDevices(&facade);
    EXPECT_EQ(audio->submenu(), nullptr);
    EXPECT_FALSE(audio->showDisclosure());

    // Once there is an application, the line gives way to it.
    facade.AddApp("Editor", {"main"});
    view->refreshStaticCells();
    EXPECT_EQ(Titles(application->submenu()->items()), QStringList({"Editor"}));
}

// Every button of the connection panel looks different when disabled (a
// white icon on the dark tray too), and its enabled icon keeps 3:1 against
// what lies behind it.
TEST_F(TrayLookFixture, PanelButtonsShowWhenTheyAreDisabled)
{
    MVStatusItemConnectionView *panel = Panel();
    for (const Look &look : kLooks) {
        SetTheme(look.dark);
        controller.show();
        for (int state : {4, 6}) {
            panel->setState(state);
            std::vector<TWButton *> buttons = {panel->btnMusicPrev(), panel->btnMusicPause(), panel->btnMusicNext()};
            if (state == 4)
                buttons = {panel->btnCancel(), panel->btnPause(), panel->chkShowCursor(),
                           panel->chkHideNotifications(), panel->chkMirrorRect()};
            const int strokes = (int)(12 * look.ratio * look.ratio);
            for (TWButton *button : buttons) {
                SCOPED_TRACE(Name(look) + " state " + std::to_string(state) + " button at x " +
                             std::to_string(panel->upFrame(button).x()) + " in " +
                             button->parentWidget()->metaObject()->className());
                button->setEnabled(true);
                const QImage on = Shot(look.ratio);
                button->setEnabled(false);
                const QImage off = Shot(look.ratio);
                button->setEnabled(true);
                const QRect r = Where(button, look.ratio);
                const QColor behind = Behind(on, r);
                EXPECT_GE(scenecheck::InkIn(on, r, behind, 3).reaching, strokes) << qttest::Describe(behind);
                EXPECT_GE(Differing(on, off, r), strokes) << "the disabled button looks the same";
            }
        }
    }
}

// The remote indicator in the bottom band, off and on, keeps 3:1 against the
// band in both themes.
TEST_F(TrayLookFixture, RemoteIndicatorStandsOutOnTheBand)
{
    for (const Look &look : kLooks) {
        SetTheme(look.dark);
        controller.show();
        for (uint64_t remotes : {0, 1}) {
            controller.setRemoteCount(remotes);
            const QImage shot = Shot(look.ratio);
            const QRect r = Where(controller.remoteButton(), look.ratio);
            // The band just left of the indicator.
            const QColor band = qttest::Pixel(shot, r.left() - (int)(3 * look.ratio), r.center().y());
            EXPECT_GE(scenecheck::InkIn(shot, r, band, 3).reaching, (int)(20 * look.ratio * look.ratio))
                << Name(look) << " " << controller.remoteIconName().toStdString() << " on "
                << qttest::Describe(band);
        }
    }
}

// The source icon in the panel and every row's icon, a live device's blue
// ones on the chosen rows too, keep 3:1 against the tray behind them.
TEST_F(TrayLookFixture, RowAndPanelIconsStandOut)
{
    facade.AddDisplays(2);
    facade.selectedDisplay = 100;
    MVDevice *living = facade.AddDevice("Living Room", kMVDeviceTypeAppleTV, 0x7);
    living->isActive = living->mirroringConnected = true;
    facade.AddDevice("Kitchen", kMVDeviceTypeSpeaker, 0x1);
    facade.anyConnected = true;
    facade.itemName = QStringLiteral("Display 1");
    MVStatusWindowTableView *view = controller.tableView();
    for (const Look &look : kLooks) {
        SetTheme(look.dark);
        controller.show();
        clock.clock.advance(0.2);
        view->updateCellStates();
        const QImage shot = Shot(look.ratio);
        std::vector<std::pair<std::string, QWidget *>> icons = {{"panel", view->connectionView()->iconView()}};
        for (const auto *rows : {&view->staticItems(), &view->items()})
            for (size_t i = 0; i < rows->size(); ++i)
                if (MVStatusItemTableViewCell *row = Row(*rows, i))
                    icons.emplace_back(row->label()->text().toStdString(), row->iconView());
        for (const auto &[name, icon] : icons) {
            ASSERT_NE(icon, nullptr) << name;
            const QRect r = Where(icon, look.ratio);
            const QColor behind = Behind(shot, r);
            EXPECT_GE(scenecheck::InkIn(shot, r, behind, 3).reaching, (int)(12 * look.ratio * look.ratio))
                << Name(look) << " " << name << " on " << qttest::Describe(behind);
        }
    }
}

// A hovered row, a source and a connected receiver (whose icon is blue): its
// name keeps 4.5:1 and its icon 3:1 against the highlight bar.
TEST_F(TrayLookFixture, HoveredRowsReadOnTheHighlight)
{
    facade.AddDisplays(1);
    facade.selectedDisplay = 100;
    facade.AddDevice("Living Room", kMVDeviceTypeAppleTV, 0x7)->isActive = true;
    facade.deviceList.back()->mirroringConnected = true;
    facade.AddDevice("Kitchen", kMVDeviceTypeSpeaker, 0x1);
    facade.anyConnected = true;
    MVStatusWindowTableView *view = controller.tableView();
    for (const Look &look : kLooks) {
        SetTheme(look.dark);
        controller.show();
        clock.clock.advance(0.2);
        view->updateCellStates();
        struct Hover {
            TWTableView *table;
            MVStatusItemTableViewCell *row;
        } hovers[] = {{view->staticTableView(), Row(view->staticItems(), 1)},
                      {view->tableView(), Row(view->items(), 0)},
                      {view->tableView(), Row(view->items(), 1)}};
        for (const Hover &h : hovers) {
            ASSERT_NE(h.row, nullptr);
            SCOPED_TRACE(Name(look) + " " + h.row->label()->text().toStdString());
            h.table->setHighlightedCell(h.row);
            ASSERT_TRUE(h.row->isHighlighted());
            const QImage shot = Shot(look.ratio);
            const QRect r = Where(h.row, look.ratio);
            qttest::Keep(shot.copy(r), ("hovered-" + Name(look) + "-" + h.row->label()->text().toStdString()).c_str());
            const QColor bar = qttest::Pixel(shot, r.right() - (int)(3 * look.ratio), r.top() + (int)(2 * look.ratio));
            EXPECT_TRUE(qttest::Near(bar, TWStatusAppearance::sharedAppearance()->menuHighlightColor(), 3))
                << "the bar is " << qttest::Describe(bar);
            const auto text = scenecheck::InkIn(shot, Where(h.row->label(), look.ratio), bar, 4.5);
            EXPECT_GE(text.reaching, (int)(15 * look.ratio * look.ratio)) << "best " << text.best;
            EXPECT_GE(scenecheck::InkIn(shot, Where(h.row->iconView(), look.ratio), bar, 3).reaching,
                      (int)(12 * look.ratio * look.ratio));
            h.table->setHighlightedCell(nullptr);
        }
    }
}

// Screenshots of the status window in each state of the connection panel (a
// display, then a screen area of it, an application, audio only, a music
// player, media), in both themes at 1x and 2x, kept for a look by eye: in
// $MV_SCREENSHOTS_DIR, else in screenshots/ of the build folder.
TEST_F(TrayLookFixture, ScreenshotsOfEveryPanelState)
{
    const char *env = std::getenv("MV_SCREENSHOTS_DIR");
    const QString dir = env && *env ? QString::fromUtf8(env) : QString::fromUtf8(MV_SCREENSHOTS_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    facade.AddDisplays(2);
    facade.selectedDisplay = 100;
    facade.displayList[0].name = "Display 1 (1920 x 1080)";
    facade.displayList[1].name = "Display 2 (3840 x 2160)";
    MVDevice *living = facade.AddDevice("Living Room", kMVDeviceTypeAppleTV, 0x7);
    living->isActive = living->mirroringConnected = true;
    facade.AddDevice("Kitchen Speaker", kMVDeviceTypeSpeaker, 0x1);
    facade.AddDevice("Bedroom TV", kMVDeviceTypeCast, 0x88);
    facade.AddApp("Editor", {"main"});
    facade.anyConnected = true;
    MVStatusWindowTableView *view = controller.tableView();
    const struct {
        const char *file, *item;
        int state;
        int32_t type;
        bool audioOnly, media, music, playing;
    } states[] = {
        {"4-display", "Display 1 (1920 x 1080)", 4, kMVCaptureTypeDisplay, false, false, false, true},
        {"0-screen-area", "Display 1 (1920 x 1080)", 0, kMVCaptureTypeRect, false, false, false, true},
        {"5-application", "Editor", 5, kMVCaptureTypeApplication, false, false, false, true},
        {"2-audio-only", "Audio Only (Built-in Microphone)", 2, kMVCaptureTypeDisplay, true, false, false, true},
        {"6-music", "Blue in Green - Miles Davis", 6, kMVCaptureTypeDisplay, true, false, true, false},
        {"3-media", "holiday-film.mkv", 3, kMVCaptureTypeDisplay, false, true, false, true},
    };
    for (const auto &st : states) {
        facade.captureType = st.type;
        facade.itemName = QString::fromUtf8(st.item);
        facade.audioOnly = st.audioOnly;
        facade.media = st.media;
        facade.musicInfo = st.music;
        facade.playing = st.playing;
        facade.deviceNames = st.playing ? QStringLiteral("Living Room") : QStringLiteral("PAUSED - Living Room");
        for (const Look &look : kLooks) {
            SetTheme(look.dark);
            controller.show();
            clock.clock.advance(0.2);
            view->updateCellStates();
            view->connectionView()->setCellState(1);
            if (st.media) view->connectionControllerDidUpdateStatus(&facade, true, true, true, 5400, 1325, nullptr, 2);
            QCoreApplication::processEvents();
            EXPECT_EQ(view->connectionView()->state(), st.state) << st.file;
            const QImage shot = Shot(look.ratio);
            const QString file = dir + QStringLiteral("/status-%1-%2-%3x.png")
                                           .arg(QLatin1String(st.file),
                                                QLatin1String(look.dark ? "dark" : "light"))
                                           .arg((int)look.ratio);
            EXPECT_TRUE(shot.save(file)) << file.toStdString();
            controller.hide(false);
            clock.clock.advance(0.5);
        }
    }
}

// The outline of the unused pop-over view: the arrow's apex on the inset
// rect's top edge, the body 7 below it, 1 inside the rect.
TEST(StatusPopOver, Outline)
{
    const QPainterPath path = MVStatusItemBackgroundView::popOverPathWithRect(QRectF(0, 0, 100, 60), 50);
    EXPECT_TRUE(path.contains(QPointF(50, 58.5)));   // just under the apex (y up)
    EXPECT_FALSE(path.contains(QPointF(30, 55)));    // beside the arrow, above the body
    EXPECT_TRUE(path.contains(QPointF(30, 51.5)));   // the body's top band
    EXPECT_FALSE(path.contains(QPointF(0.5, 30)));   // the 1-point inset
}

// Help and product pages open only as https addresses with a host.
TEST(StatusWebPages, OnlyHttpsOpens)
{
    for (const char *bad : {"http://www.tarnwick.com/help", "file:///etc/passwd", "javascript:alert(1)", "",
                            "https://", "ftp://x"})
        EXPECT_FALSE(MVStatusItemWindowController::openWebPage(QString::fromLatin1(bad))) << bad;
}

// Shown and hidden: the content hears of it, the window is unmapped when the
// fade ends (also without animation), and an animated hide clears the
// icon's highlight 0.4 s later.
TEST_F(TrayFixture, ShowAndHide)
{
    for (bool animated : {true, false}) {
        SCOPED_TRACE(animated);
        icon.setIsHighlighted(true);
        controller.show();
        ASSERT_TRUE(controller.isShowing());
        EXPECT_FALSE(controller.tableView()->statusWindowIsHidden());
        const int rebuilds = controller.tableView()->receiverRebuilds();
        controller.show(); // a second show within 0.1 s
        clock.clock.advance(0.15);
        EXPECT_EQ(controller.tableView()->receiverRebuilds(), rebuilds + 1);
        controller.hide(animated);
        EXPECT_TRUE(controller.tableView()->statusWindowIsHidden());
        clock.clock.advance(0.5);
        EXPECT_FALSE(controller.panel()->isVisible());
        EXPECT_EQ(icon.isHighlighted(), !animated);
    }
}

// Files dropped on the tray window: each with an extension goes to the
// application delegate (which plays or refuses it), others are skipped; a
// drag without a file is refused.
TEST_F(TrayFixture, DropsOnTheTrayWindow)
{
    MVStatusItemDropFilter filter(&icon, controller.panel());
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    QDragEnterEvent enterText(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(controller.panel(), &enterText);
    EXPECT_FALSE(enterText.isAccepted());

    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/films/movie.mp4"), QUrl::fromLocalFile("/films/README"),
                   QUrl::fromLocalFile("/films/notes.txt")});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(controller.panel(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(controller.panel(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(app.dropped, QStringList({"/films/movie.mp4|mp4", "/films/notes.txt|txt"}));
    EXPECT_FALSE(icon.performDragOperation(&files, true)); // a drag from the icon itself
    EXPECT_TRUE(icon.provideDataForType(QStringLiteral("application/pdf")).startsWith("%PDF"));
    EXPECT_TRUE(icon.provideDataForType(QStringLiteral("image/tiff")).isEmpty());
}

// The whole tray in both themes, kept for a look by eye: the extended
// desktop chosen, then an application with a long name (the longest source
// names the program gives).
TEST_F(TrayFixture, Screenshots)
{
    facade.AddDisplays(2);
    facade.displayList[0].name = "Display 1 (1920 x 1080)";
    facade.displayList[1].name = "Display 2 (3840 x 2160)";
    facade.AddDevice("Living Room", kMVDeviceTypeAppleTV, 0x7)->isActive = true;
    facade.deviceList.back()->mirroringConnected = true;
    facade.AddDevice("Kitchen <Speaker>", kMVDeviceTypeSpeaker, 0x1);
    facade.AddDevice("Bedroom TV", kMVDeviceTypeCast, 0x88);
    facade.anyConnected = true;
    const QString dir = QDir::current().filePath(QStringLiteral("artefacts"));
    QDir().mkpath(dir);
    facade.deviceNames = QStringLiteral("Living Room");
    const struct {
        int32_t type;
        const char *item, *file;
    } sources[] = {
        {kMVCaptureTypeExtendedDesktop, "Extend Desktop (1920 x 1080)", "extended"},
        {kMVCaptureTypeApplication, "GNU Image Manipulation Program", "application"},
    };
    for (const auto &source : sources) {
        facade.captureType = source.type;
        facade.itemName = QString::fromLatin1(source.item);
        for (auto theme : {TWSystemThemeOverride::Light, TWSystemThemeOverride::Dark}) {
            TWStatusAppearance::setSystemThemeOverride(theme);
            TWStatusAppearance::sharedAppearance()->systemInterfaceUIThemeChangedNotification();
            controller.show();
            clock.clock.advance(0.2);
            const QImage shot = controller.panel()->grab().toImage();
            EXPECT_FALSE(shot.isNull());
            shot.save(dir + QStringLiteral("/status-window-%1-%2.png")
                                .arg(QLatin1String(source.file),
                                     QLatin1String(theme == TWSystemThemeOverride::Dark ? "dark" : "light")));
            controller.hide(false);
            clock.clock.advance(0.5);
        }
    }
    TWStatusAppearance::setSystemThemeOverride(TWSystemThemeOverride::Light);
    TWStatusAppearance::sharedAppearance()->systemInterfaceUIThemeChangedNotification();
}

} // namespace
