// Menu rows, the menu-style table and pop-up menus on the offscreen platform,
// with the kit's timers on a manual clock.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <memory>
#include <vector>

#include "apple-common/TWClock.h"
#include "apple-common/TWContextMenu.h"
#include "apple-common/TWStatusItemView.h"
#include "apple-common/TWStatusItemWindowController.h"
#include "apple-common/TWTableView.h"
#include "apple-common/TWTableViewCell.h"
#include "qt-test/qt_test_support.h"

namespace {
TWTableViewCellRef Row(int style, const QString &title = QString())
{
    auto cell = std::make_shared<TWTableViewCell>(style);
    if (!title.isNull()) cell->setTitle(title);
    return cell;
}

// A row of a given width.
struct FixedWidthRow : TWTableViewCell {
    explicit FixedWidthRow(float width) : TWTableViewCell(1), width_(width) {}
    float cellMaxWidth() const override { return width_; }
    float width_;
};

// A delegate over a list of rows with fixed heights that records choices.
struct ListDelegate : TWTableViewDelegate {
    std::vector<TWTableViewCellRef> rows;
    std::vector<double> heights;
    std::vector<qint64> chosen;
    qint64 tableViewNumberOfRows(TWTableView *) override { return (qint64)rows.size(); }
    double tableViewHeightOfRow(TWTableView *, qint64 row) override
    {
        return row < (qint64)heights.size() ? heights[(size_t)row] : 26;
    }
    TWTableViewCellRef tableViewCellForRow(TWTableView *, qint64 row) override { return rows[(size_t)row]; }
    void tableViewDidSelectCell(TWTableView *, TWTableViewCell *, qint64 row) override
    {
        chosen.push_back(row);
    }
};

// A mouse event at a point of the table's content view.
std::unique_ptr<QMouseEvent> MoveAt(TWTableView &table, QPointF point, quint64 ms,
                                    QEvent::Type type = QEvent::MouseMove)
{
    const QPointF global = table.contentView()->mapToGlobal(point);
    auto event = std::make_unique<QMouseEvent>(type, point, point, global,
                                               type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                                               Qt::NoButton, Qt::NoModifier);
    event->setTimestamp(ms);
    return event;
}

QRectF Available()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}
} // namespace

TEST(Menu, HeightsWidthsAndItemsByIndex)
{
    TWContextMenu menu;
    for (int style : {1, 1, 1, 4, 5})
        menu.addItem(Row(style, QStringLiteral("Item")));
    EXPECT_EQ(menu.measuredContentHeight(), 98) << "3 x 26 + 5 + 7 + 8";
    EXPECT_EQ(menu.itemAtIndex(-1), nullptr);
    EXPECT_EQ(menu.itemAtIndex(5), nullptr);
    EXPECT_EQ(menu.itemAtIndex(4)->cellStyle(), 5);

    // Widths from the widest row, bounded by 200 and 500 and rounded up.
    struct Case {
        float widest;
        double width;
    } cases[] = {{150.2f, 200}, {612, 500}, {250.3f, 251}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.widest);
        TWScopedManualClock manual;
        TWContextMenu sized;
        sized.addItem(std::make_shared<FixedWidthRow>(c.widest));
        sized.addItem(std::make_shared<FixedWidthRow>(100));
        TWTableViewCell anchor(1);
        sized.popupMenuInView(&anchor);
        EXPECT_EQ(sized.contentWidth(), c.width);
        sized.hide();
        manual.clock.advance(1);
    }
}

TEST(Menu, SubmenuFlipsLeftBesideItsParent)
{
    TWScopedManualClock manual;
    const QRectF visible = Available();
    QWidget parent(nullptr, Qt::FramelessWindowHint);
    parent.setGeometry(QRect((int)visible.right() - 250, 100, 200, 300));
    parent.show();
    auto owner = Row(1, QStringLiteral("More"));
    owner->setParent(&parent);
    owner->setFrame(QRectF(0, 40, 200, 26));
    auto submenu = std::make_shared<TWContextMenu>();
    for (int i = 0; i < 3; ++i)
        submenu->addItem(Row(1, QStringLiteral("Row %1").arg(i)));
    owner->setSubmenu(submenu);
    owner->showSubmenu();
    ASSERT_TRUE(submenu->isShowing());
    EXPECT_EQ(submenu->displayEdge(), kTWContextMenuEdgeLeft);
    EXPECT_EQ(submenu->location().x(), parent.frameGeometry().x() - 200 + 4) << "overlaps the parent by 4";
    // Top edge at the owner row's top (one item height above its bottom).
    EXPECT_EQ(submenu->location().y(), owner->mapToGlobal(QPoint(0, 26)).y() - 26);
    EXPECT_EQ(submenu->windowRect().height(), 3 * 26 + 8);

    submenu->hide();
    manual.clock.advance(1);
}

// A menu opened at a point of a button (as the gear opens its menu, under
// the button's right end) stays next to the button and on the screen, with
// the button's window in each corner of the screen.
TEST(Menu, AtPointStaysBesideItsButtonInEveryCorner)
{
    const QRectF visible = Available();
    const int v = (int)visible.x(), t = (int)visible.y(), r = (int)(visible.x() + visible.width()),
              b = (int)(visible.y() + visible.height());
    struct Case {
        const char *corner;
        QPoint windowTopLeft;
        unsigned edge;
        bool above;
    } cases[] = {
        {"top right", QPoint(r - 20 - 320, t + 30), kTWContextMenuEdgeLeft, false},
        {"bottom right", QPoint(r - 20 - 320, b - 200), kTWContextMenuEdgeLeft, true},
        {"top left", QPoint(v, t), kTWContextMenuEdgeRight, false},
        {"bottom left", QPoint(v, b - 200), kTWContextMenuEdgeRight, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.corner);
        TWScopedManualClock manual;
        QWidget window(nullptr, Qt::FramelessWindowHint);
        window.setGeometry(QRect(c.windowTopLeft, QSize(320, 200)));
        QWidget gear(&window);
        gear.setGeometry(320 - 32, 200 - 29, 24, 24);
        window.show();
        TWContextMenu menu;
        for (int style : {1, 1, 1, 1, 4})
            menu.addItem(Row(style, QStringLiteral("Item")));
        menu.popupMenuAtPoint(QPointF(24, 48), &gear);
        const QRectF shown = menu.windowRect();
        const QRectF button(gear.mapToGlobal(QPoint(0, 0)), gear.size());
        EXPECT_EQ(shown.size(), QSizeF(200, 4 * 26 + 5 + 8));
        EXPECT_TRUE(visible.contains(shown)) << "off the screen";
        EXPECT_LE(shown.top(), button.bottom());
        EXPECT_GE(shown.bottom(), button.top()) << "not beside the button's row";
        EXPECT_LE(shown.left(), button.right());
        EXPECT_GE(shown.right(), button.left()) << "away from the button";
        EXPECT_EQ(menu.displayEdge(), c.edge);
        if (c.above) {
            EXPECT_EQ(shown.bottom(), button.top()) << "opens above the button";
        } else {
            EXPECT_EQ(shown.top(), button.bottom() - 2) << "the top one item height above the point";
        }
        menu.hide();
        manual.clock.advance(1);
    }
}

TEST(Menu, ChainHidesOnSelectionOncePerMenu)
{
    TWScopedManualClock manual;
    TWContextMenu top;
    top.setShouldHideMenuOnSelection(true);
    auto owner = Row(1, QStringLiteral("More"));
    top.addItem(owner);
    auto submenu = std::make_shared<TWContextMenu>();
    auto leaf = Row(1, QStringLiteral("Leaf"));
    submenu->addItem(leaf);
    owner->setSubmenu(submenu);
    EXPECT_TRUE(submenu->shouldHideMenuOnSelection()) << "taken from the parent menu";
    top.popupMenuAtLocation(QPointF(100, 100));
    owner->showSubmenu();
    ASSERT_TRUE(submenu->isShowing());
    QSignalSpy hidden(TWKitNotifications::instance(), &TWKitNotifications::TWContextMenuDidHideEvent);
    submenu->controller()->tableViewDidSelectCell(submenu->controller()->tableView(), leaf.get(), 0);
    EXPECT_TRUE(top.isHiding());
    top.show();
    EXPECT_TRUE(top.isHiding()) << "no reopening while hiding";
    manual.clock.advance(0.25);
    EXPECT_FALSE(top.isShowing());
    EXPECT_FALSE(submenu->isShowing());
    EXPECT_FALSE(owner->isSubmenuShowing());
    EXPECT_EQ(hidden.count(), 2);
    EXPECT_FALSE(top.controller()->panel()->isVisible()) << "unmapped at the end";
}

TEST(Table, RowsTruncateOffsetsAndInsertsGrowTheContent)
{
    ListDelegate delegate;
    delegate.rows = {Row(1, QStringLiteral("a")), Row(1, QStringLiteral("b"))};
    delegate.heights = {20.6, 20.6};
    TWTableView table(QRectF(0, 0, 200, 60));
    table.setDelegate(&delegate);
    table.reloadData();
    EXPECT_EQ(table.cellForRow(0)->frame().y(), 0);
    EXPECT_EQ(table.cellForRow(1)->frame().y(), 20);
    EXPECT_NEAR(table.contentHeight(), 41.2, 1e-4);
    EXPECT_EQ(table.cellForRow(-1), nullptr);
    EXPECT_EQ(table.cellForRow(2), nullptr);

    // Rows inserted past the old height can be scrolled to.
    table.show();
    delegate.heights = {26, 26, 26, 26, 26, 26};
    for (int i = 0; i < 4; ++i) {
        auto row = Row(1, QStringLiteral("new %1").arg(i));
        delegate.rows.push_back(row);
        EXPECT_TRUE(table.insertCell(row, table.numberOfRows()));
    }
    EXPECT_FALSE(table.insertCell(delegate.rows[0], 0)) << "already a row";
    EXPECT_FALSE(table.insertCell(Row(1), 99)) << "past the count";
    EXPECT_NEAR(table.contentHeight(), 41.2 + 4 * 26, 1e-3);
    EXPECT_GE(table.contentView()->height(), (int)table.contentHeight());
    QScrollBar *bar = table.scrollView()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    table.scrollView()->ensureWidgetVisible(table.cellForRow(5));
    EXPECT_GT(bar->value(), 0);
    table.removeCellAtRow(5);
    table.removeCellAtRow(42);
    EXPECT_NEAR(table.contentHeight(), 41.2 + 3 * 26, 1e-3);
    TWTableViewCell *first = table.cellForRow(0);
    table.moveCell(first, 4);
    EXPECT_EQ(table.rowForCell(first), 4);
    EXPECT_EQ(table.rowForCell(nullptr), -1);
}

// A row moved to a position past the last row ends as the last row (never
// beyond the end); a negative position makes it the first.
TEST(Table, MovesPastTheEndClampToTheLastRow)
{
    struct Case {
        qint64 from, to;
        const char *order;
    } cases[] = {{0, 3, "bca"}, {0, 99, "bca"}, {1, 2, "acb"}, {2, -5, "cab"}, {1, 1, "abc"}};
    for (const Case &c : cases) {
        ListDelegate delegate;
        delegate.rows = {Row(1, QStringLiteral("a")), Row(1, QStringLiteral("b")),
                         Row(1, QStringLiteral("c"))};
        delegate.heights = {20, 30, 40};
        TWTableView table(QRectF(0, 0, 200, 90));
        table.setDelegate(&delegate);
        table.reloadData();
        table.moveCell(table.cellForRow(c.from), c.to);
        ASSERT_EQ(table.numberOfRows(), 3) << c.to;
        QString order;
        double y = 0;
        for (qint64 i = 0; i < 3; ++i) {
            TWTableViewCell *row = table.cellForRow(i);
            order += row->title();
            // Each row keeps its height and follows the one before without a gap.
            EXPECT_EQ(row->frame().y(), y) << c.to << " row " << i;
            EXPECT_FLOAT_EQ(table.cellHeights()[(size_t)i], (float)row->frame().height());
            y += row->frame().height();
        }
        EXPECT_EQ(order, QString::fromLatin1(c.order)) << c.from << " to " << c.to;
        EXPECT_EQ(table.cellForRow(3), nullptr);
    }
}

TEST(Table, AimKeepsTheRowWithAnOpenSubmenu)
{
    TWScopedManualClock manual;
    ListDelegate delegate;
    for (int i = 0; i < 4; ++i)
        delegate.rows.push_back(Row(1, QStringLiteral("Row %1").arg(i)));
    auto submenu = std::make_shared<TWContextMenu>();
    submenu->addItem(Row(1, QStringLiteral("Inner")));
    delegate.rows[2]->setSubmenu(submenu);
    TWTableView table(QRectF(0, 0, 200, 104));
    table.setDelegate(&delegate);
    table.reloadData();
    table.show();

    auto enter = MoveAt(table, QPointF(50, 60), 1000);
    table.mouseMoved(enter.get());
    ASSERT_EQ(table.highlightedCell(), delegate.rows[2].get());
    manual.clock.advance(0.2);
    ASSERT_TRUE(delegate.rows[2]->isSubmenuShowing()) << "opened after 0.2 s";

    struct Step {
        double y;
        quint64 ms;
        int expectedRow;
        const char *why;
    } steps[] = {
        {90, 1040, 2, "less than 0.06 s after the last accepted move"},
        {78.5, 2000, 2, "within 1 pt of the row"},
        {90, 2100, 3, "then accepted"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.why);
        auto move = MoveAt(table, QPointF(50, s.y), s.ms);
        table.mouseMoved(move.get());
        EXPECT_EQ(table.highlightedCell(), delegate.rows[(size_t)s.expectedRow].get());
    }
    EXPECT_FALSE(delegate.rows[2]->isSubmenuShowing()) << "the move away closed it";
    manual.clock.advance(1);
}

TEST(Table, ClickBlinksThenActsAndOpenSubmenuActsAtOnce)
{
    for (bool flashOff : {false, true}) {
        SCOPED_TRACE(flashOff ? "flash off" : "two blinks");
        TWScopedManualClock manual;
        ListDelegate delegate;
        for (int i = 0; i < 2; ++i)
            delegate.rows.push_back(Row(1, QStringLiteral("Row %1").arg(i)));
        delegate.rows[1]->setCellState(1);
        std::vector<std::string> log;
        QObject target;
        delegate.rows[0]->setTarget(&target);
        delegate.rows[0]->setAction([&](TWTableViewCell *) { log.push_back("action"); });
        TWTableView table(QRectF(0, 0, 200, 52));
        table.setFlashDisabled(flashOff);
        table.setDelegate(&delegate);
        table.reloadData();
        table.show();
        auto move = MoveAt(table, QPointF(20, 10), 100);
        table.mouseMoved(move.get());
        auto up = MoveAt(table, QPointF(20, 10), 200, QEvent::MouseButtonRelease);
        table.mouseUp(up.get());
        EXPECT_EQ(delegate.rows[1]->cellState(), 0) << "states reset before the blink";
        std::vector<bool> seen;
        for (int i = 0; i < 6 && delegate.chosen.empty(); ++i) {
            manual.clock.advance(0.065);
            seen.push_back(delegate.rows[0]->isHighlighted());
        }
        const std::vector<bool> expected =
            flashOff ? std::vector<bool>{false, true} : std::vector<bool>{false, true, false, true, true};
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(log, std::vector<std::string>{"action"});
        EXPECT_EQ(delegate.chosen, std::vector<qint64>{0});
    }

    // With its submenu open, a click on the row acts at once, without the delegate.
    TWScopedManualClock manual;
    ListDelegate delegate;
    delegate.rows.push_back(Row(1, QStringLiteral("More")));
    auto submenu = std::make_shared<TWContextMenu>();
    submenu->addItem(Row(1, QStringLiteral("Inner")));
    delegate.rows[0]->setSubmenu(submenu);
    int actions = 0;
    QObject target;
    delegate.rows[0]->setTarget(&target);
    delegate.rows[0]->setAction([&](TWTableViewCell *) { ++actions; });
    TWTableView table(QRectF(0, 0, 200, 26));
    table.setDelegate(&delegate);
    table.reloadData();
    table.show();
    auto move = MoveAt(table, QPointF(20, 10), 100);
    table.mouseMoved(move.get());
    manual.clock.advance(0.2);
    ASSERT_TRUE(delegate.rows[0]->isSubmenuShowing());
    auto up = MoveAt(table, QPointF(20, 10), 400, QEvent::MouseButtonRelease);
    table.mouseUp(up.get());
    EXPECT_EQ(actions, 1);
    EXPECT_TRUE(delegate.chosen.empty());
    EXPECT_EQ(manual.clock.pendingCount(), 0u) << "no blink";
    submenu->hide();
    manual.clock.advance(1);
}

TEST(Table, BlinkAndSubmenuDelayEndQuietlyWhenAReloadFreesTheRow)
{
    TWScopedManualClock manual;
    ListDelegate delegate;
    delegate.rows.push_back(Row(1, QStringLiteral("Row")));
    int actions = 0;
    QObject target;
    delegate.rows[0]->setTarget(&target);
    delegate.rows[0]->setAction([&](TWTableViewCell *) { ++actions; });
    TWTableView table(QRectF(0, 0, 200, 26));
    table.setDelegate(&delegate);
    table.reloadData();
    auto move = MoveAt(table, QPointF(20, 10), 100);
    table.mouseMoved(move.get());
    auto up = MoveAt(table, QPointF(20, 10), 200, QEvent::MouseButtonRelease);
    table.mouseUp(up.get());
    manual.clock.advance(0.13);
    delegate.rows = {Row(1, QStringLiteral("Fresh"))};
    table.reloadData(); // the old row is freed here
    manual.clock.advance(1);
    EXPECT_EQ(actions, 0);
    EXPECT_TRUE(delegate.chosen.empty());
    EXPECT_EQ(table.rememberedHighlightedCell(), nullptr);
}

TEST(Cell, HighlightIconAndStyleRules)
{
    TWScopedManualClock manual;
    auto row = Row(1, QStringLiteral("<b>Living room</b>"));
    EXPECT_EQ(row->title(), QStringLiteral("<b>Living room</b>"));
    EXPECT_EQ(row->titleLabel()->textFormat(), Qt::PlainText) << "names from outside stay plain text";

    auto submenu = std::make_shared<TWContextMenu>();
    row->setSubmenu(submenu);
    EXPECT_TRUE(row->showDisclosure());
    row->setIsHighlighted(true);
    row->showSubmenu();
    row->setIsHighlighted(false);
    EXPECT_TRUE(row->isHighlighted()) << "ignored while the submenu shows";
    row->hideSubmenu();
    EXPECT_FALSE(row->isHighlighted());

    auto disabled = Row(1, QStringLiteral("Off"));
    disabled->setEnabled(false);
    disabled->setIsHighlighted(true);
    EXPECT_FALSE(disabled->isHighlighted());
    EXPECT_FALSE(Row(4)->enabled());
    EXPECT_FALSE(Row(6)->showsHighlight());
    auto odd = Row(12);
    EXPECT_TRUE(odd->enabled());
    EXPECT_EQ(odd->titleLabel(), nullptr);

    QImage icon(16, 16, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::red);
    auto withIcon = Row(1, QStringLiteral("Song"));
    withIcon->setIcon(icon);
    withIcon->setIcon(QImage());
    ASSERT_NE(withIcon->iconImageView(), nullptr);
    EXPECT_FALSE(withIcon->iconImageView()->pixmap().isNull()) << "a nil icon keeps the old image";
    const float bare = TWTableViewCell::cellWidthWithText(QStringLiteral("Song"));
    EXPECT_FLOAT_EQ(withIcon->cellMaxWidth(), bare + 48 + 16 + 20);
    EXPECT_FLOAT_EQ(Row(8, QStringLiteral("Song"))->cellMaxWidth(), bare);
    submenu->hide();
    manual.clock.advance(1);
}

TEST(TrayFrame, ScreensEdgesAndPanels)
{
    struct Case {
        const char *name;
        QRectF screen, available, item;
        QRectF frame;
        bool fits, upward;
    } cases[] = {
        {"900-pt screen",
         {0, 0, 1440, 900},
         {0, 24, 1440, 876},
         {700, 0, 40, 24},
         {560, 30, 320, 557},
         true,
         false},
        {"700-pt screen",
         {0, 0, 1440, 700},
         {0, 24, 1440, 676},
         {700, 0, 40, 24},
         {560, 30, 320, 503},
         false,
         false},
        {"right edge",
         {0, 0, 1440, 900},
         {0, 24, 1440, 876},
         {1300, 0, 40, 24},
         {1100, 30, 320, 557},
         true,
         false},
        {"left monitor",
         {-1280, 0, 1280, 1024},
         {-1280, 24, 1280, 1000},
         {-1275, 0, 20, 24},
         {-1260, 30, 320, 557},
         true,
         false},
        {"bottom panel",
         {0, 0, 1920, 1080},
         {0, 0, 1920, 1050},
         {900, 1053, 24, 24},
         {752, 490, 320, 557},
         true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TWStatusItemDisplayInput in;
        in.screenFrame = c.screen;
        in.screenAvailable = c.available;
        in.itemFrame = c.item;
        const TWStatusItemDisplayRect out = TWStatusItemCalculateDisplayRect(in);
        EXPECT_EQ(out.frame, c.frame);
        EXPECT_EQ(out.fits, c.fits);
        EXPECT_EQ(out.opensUpward, c.upward);
    }
}

TEST(StatusItem, ImageChoiceAndClicks)
{
    using I = TWStatusItemImage;
    struct Case {
        bool highlighted, alternate, paused, dark;
        I image;
    } cases[] = {
        {false, false, false, false, I::Default},      {false, true, false, false, I::Alternate},
        {false, false, false, true, I::Highlight},     {false, true, false, true, I::Alternate},
        {true, true, false, false, I::Highlight},      {false, true, true, false, I::Paused},
        {true, false, true, false, I::AlternatePause},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TWStatusItemChooseImage(c.highlighted, c.alternate, c.paused, c.dark), c.image);

    TWStatusItemView view(nullptr);
    int plain = 0, alternate = 0;
    view.setAction([&](TWStatusItemView *) { ++plain; });
    view.mouseDown(false);
    EXPECT_TRUE(view.isHighlighted()) << "toggles without a target";
    EXPECT_EQ(plain, 0);
    QObject target;
    view.setTarget(&target);
    view.setAlternateAction([&](TWStatusItemView *) { ++alternate; });
    view.mouseDown(true);
    EXPECT_EQ(alternate, 0) << "no alternate target";
    view.setAlternateTarget(&target);
    view.mouseDown(true);
    EXPECT_EQ(alternate, 1);
    EXPECT_TRUE(view.isHighlighted()) << "the alternate click leaves the highlight";
    view.mouseDown(false);
    EXPECT_EQ(plain, 1);
    EXPECT_FALSE(view.isHighlighted());

    // A 22-pt bar draws the 16-pt image at y = 3.
    QImage red(16, 16, QImage::Format_ARGB32_Premultiplied);
    red.fill(Qt::red);
    view.setDefaultImage(red);
    view.setDarkPanelOverride(false);
    const QImage drawn = view.drawRect(QSizeF(22, 22), 1).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qttest::Pixel(drawn, 3, 2).alpha(), 0);
    EXPECT_PIXEL(drawn, 3, 3, QColor(Qt::red), 0);
    EXPECT_PIXEL(drawn, 18, 18, QColor(Qt::red), 0);
    EXPECT_EQ(qttest::Pixel(drawn, 19, 19).alpha(), 0);
}

namespace {
struct CancelDelegate : TWContextMenuDelegate {
    int cancels = 0;
    bool handlesMenuWantsToCancel() const override { return true; }
    void menuWantsToCancel(TWContextMenu *menu) override
    {
        ++cancels;
        menu->hide();
    }
};

// A tray whose frame hook counts its calls.
struct CountingTray : TWStatusItemWindowController {
    using TWStatusItemWindowController::TWStatusItemWindowController;
    std::vector<bool> fits;
    void displayRectFitsOnScreen(bool value) override { fits.push_back(value); }
};
} // namespace

TEST(Menu, EscapeGoesToTheDelegate)
{
    TWScopedManualClock manual;
    TWContextMenu menu;
    menu.addItem(Row(1, QStringLiteral("Row")));
    menu.popupMenuAtLocation(QPointF(50, 50));
    QTest::keyClick(menu.controller()->panel(), Qt::Key_Escape);
    EXPECT_TRUE(menu.isShowing());
    EXPECT_FALSE(menu.isHiding()) << "no delegate: Escape leaves it open";
    CancelDelegate delegate;
    menu.setDelegate(&delegate);
    QTest::keyClick(menu.controller()->panel(), Qt::Key_Escape);
    EXPECT_EQ(delegate.cancels, 1);
    EXPECT_TRUE(menu.isHiding());
    manual.clock.advance(0.25);
    EXPECT_FALSE(menu.isShowing());
}

TEST(Tray, HideUnmapsWhenTheFadeEndsAndShowComesBack)
{
    TWScopedManualClock manual;
    QSystemTrayIcon icon;
    TWStatusItemView view(&icon);
    CountingTray tray(&view, true);
    tray.show();
    tray.show();
    EXPECT_TRUE(tray.isShowing());
    EXPECT_TRUE(tray.panel()->isVisible());
    EXPECT_EQ(tray.fits.size(), 1u) << "a second show does nothing";
    EXPECT_TRUE(tray.usesWindowMask()) << "no compositor off X11";
    EXPECT_TRUE(tray.panel()->hasShape());
    tray.setFrame();
    EXPECT_EQ(tray.fits.size(), 2u) << "the hook runs on every computation";
    tray.hide();
    EXPECT_FALSE(tray.isShowing());
    manual.clock.advance(0.1);
    EXPECT_TRUE(tray.panel()->isVisible()) << "still fading";
    manual.clock.advance(0.15);
    EXPECT_FALSE(tray.panel()->isVisible()) << "unmapped at the end of the fade";
    tray.show();
    EXPECT_TRUE(tray.panel()->isVisible());
    tray.hide();
    manual.clock.advance(0.1);
    tray.show(); // during the fade out: the window stays
    manual.clock.advance(1);
    EXPECT_TRUE(tray.panel()->isVisible());
    EXPECT_EQ(tray.panel()->windowOpacity(), 1.0);
}

TEST(Tray, OutlineWithAndWithoutTheArrow)
{
    TWStatusItemBackgroundView view;
    view.setUseScheme(true);
    view.setShowArrow(true);
    const QRectF rect(0, 0, 320, 100);
    QPainterPath path = view.popOverPathWithRect(rect, 160);
    EXPECT_EQ(path.elementAt(0).x, 160);
    EXPECT_EQ(path.elementAt(0).y, 100) << "the apex on the top edge";
    EXPECT_TRUE(path.contains(QPointF(160, 96)));
    EXPECT_FALSE(path.contains(QPointF(150, 96))) << "beside the arrow";
    EXPECT_FALSE(path.contains(QPointF(0.5, 92.5))) << "the rounded corner";
    EXPECT_TRUE(path.contains(QPointF(10, 50)));
    view.setShowArrow(false);
    path = view.popOverPathWithRect(rect, 160);
    EXPECT_EQ(path.elementAt(0).y, 93) << "starts on the body's top edge";
    EXPECT_FALSE(path.contains(QPointF(160, 96)));
    view.setShowArrow(true);
    view.setArrowOnBottom(true);
    path = view.popOverPathWithRect(rect, 160);
    EXPECT_EQ(path.elementAt(0).y, 0) << "opening upward, the arrow points down";
    const QImage mask = view.maskImage(rect, 0).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(mask.size(), QSize(320, 100));
}

TEST(Cell, DisclosureArrowFollowsTheRowsWidth)
{
    auto row = Row(1, QStringLiteral("More"));
    row->setSubmenu(std::make_shared<TWContextMenu>());
    row->setFrame(QRectF(0, 0, 200, 26));
    ASSERT_NE(row->disclosureView(), nullptr);
    EXPECT_EQ(row->disclosureView()->geometry(), QRect(181, 7, 7, 12));
    QWidget canvas;
    canvas.resize(200, 26);
    row->setParent(&canvas);
    const QImage image = qttest::Render(&canvas, 1, Qt::white);
    qttest::Keep(image, "cell-disclosure");
    int dark = 0;
    for (int y = 7; y < 19; ++y)
        for (int x = 181; x < 188; ++x)
            dark += qttest::Pixel(image, x, y).lightness() < 160;
    EXPECT_GT(dark, 4) << "the arrow is drawn";
    row->setParent(nullptr);
}
