// A kit scene: the status window's controls put together as the status window
// shows them, over the tray's own background: the connection panel, the
// source and receiver headings, the source rows (the display chosen), the Pin
// Link row and receiver rows in each state (connected with its settings
// submenu, connecting, failed, audio failure, recent, plain). Used by the
// scene tests and by the kit_gallery program.
#pragma once

#include <QCoreApplication>
#include <QWidget>

#include <memory>
#include <vector>

#include "Mirrovane/Mirrovane.h"
#include "apple-common/TWContextMenu.h"
#include "apple-common/TWStatusAppearance.h"
#include "apple-common/TWStatusItemWindowController.h"
#include "apple-common/TWTableView.h"

namespace kitscene {

constexpr int kWidth = 320;
constexpr int kPanelHeight = 110;
constexpr int kRowHeight = 34;
constexpr int kHeadingHeight = 30;

// Switches the shared appearance (and every view that follows it).
inline void SetDark(bool dark)
{
    TWStatusAppearance::setSystemThemeOverride(dark ? TWSystemThemeOverride::Dark
                                                    : TWSystemThemeOverride::Light);
    TWStatusAppearance::sharedAppearance()->systemInterfaceUIThemeChangedNotification();
}

class Scene : public TWTableViewDelegate {
  public:
    Scene()
    {
        background = std::make_unique<TWStatusItemBackgroundView>();
        background->setWindowTitle(QStringLiteral("Mirrovane kit scene"));

        panel = new MVStatusItemConnectionView(QRectF(0, 0, kWidth, kPanelHeight), background.get());
        panel->setGeometry(0, 0, kWidth, kPanelHeight);
        panel->setState(4);
        panel->setTitleText(QStringLiteral("Built-in Display"));
        panel->setPanelIcon(MVUITheme::imageNamed(QStringLiteral("Desktop-On"), QSizeF(64, 64)));
        panel->detailLabel()->setText(QStringLiteral("Sending to Living Room TV"));

        auto heading = [this](const char *text, bool top) {
            auto cell = std::make_shared<TWTableViewCell>(top ? kTWTableViewCellStyleSectionTop
                                                              : kTWTableViewCellStyleSection);
            cell->setTitle(QString::fromUtf8(text));
            rows.push_back(cell);
            heights.push_back(kHeadingHeight);
            return cell;
        };
        auto row = [this](const char *text, int style) {
            auto cell = std::make_shared<MVStatusItemTableViewCell>(QRectF(0, 0, kWidth, kRowHeight));
            cell->label()->setText(QString::fromUtf8(text));
            cell->setStyle(style);
            rows.push_back(cell);
            heights.push_back(kRowHeight);
            return cell;
        };
        sourcesHeading = heading("SOURCES", false);
        display = row("Built-in Display", 0);
        display->setIsChecked(true);
        display->setIsMirroring(true);
        row("Extended Desktop", 1);
        row("Application or Window with a very long name that cannot fit", 2);
        row("Audio Only", 3);
        row("Media", 4);
        pinLink = std::make_shared<MVPinlinkCell>();
        rows.push_back(pinLink);
        heights.push_back(kRowHeight);
        receiversHeading = heading("RECEIVERS", true);
        connected = row("Living Room TV", 6);
        connected->setIsChecked(true);
        connected->setIsMirroring(true);
        connected->setAudioState(1);
        connecting = row("Kitchen Speaker", 12);
        connecting->setIsConnecting(true);
        failed = row("Office Chromecast", 13);
        failed->setIsError(true);
        audioFailed = row("Bedroom HomePod", 16);
        audioFailed->setIsChecked(true);
        audioFailed->setIsAudioError(true);
        recent = row("Studio iMac", 8);
        recent->setIsRecent(true);
        plain = row("Workshop PC", 9);

        settings = std::make_shared<MVAdvancedDeviceCell>(nullptr);
        // As the status window makes it: 260 wide.
        submenu = std::make_shared<TWContextMenu>();
        submenu->setContentWidth(260);
        submenu->setMinWidth(260);
        submenu->addItem(settings);
        connected->setSubmenu(submenu);

        double total = 0;
        for (double h : heights)
            total += h;
        table = new TWTableView(QRectF(0, kPanelHeight, kWidth, total), background.get());
        table->setDelegate(this);
        table->reloadData();
        background->setFixedSize(kWidth, kPanelHeight + (int)total + 8);
    }

    ~Scene() override
    {
        if (submenu) submenu->hide();
        connected->setSubmenu(nullptr);
        table->setDelegate(nullptr);
    }

    // The row's place in the window (y down).
    QRect RowRect(const TWTableViewCell *cell) const
    {
        return QRect(cell->mapTo(background.get(), QPoint(0, 0)), cell->size());
    }

    qint64 tableViewNumberOfRows(TWTableView *) override { return (qint64)rows.size(); }
    double tableViewHeightOfRow(TWTableView *, qint64 row) override { return heights[(size_t)row]; }
    TWTableViewCellRef tableViewCellForRow(TWTableView *, qint64 row) override { return rows[(size_t)row]; }
    void tableViewDidSelectCell(TWTableView *, TWTableViewCell *, qint64 row) override
    {
        selected.push_back(row);
    }

    std::unique_ptr<TWStatusItemBackgroundView> background;
    MVStatusItemConnectionView *panel = nullptr;
    TWTableView *table = nullptr;
    std::vector<TWTableViewCellRef> rows;
    std::vector<double> heights;
    TWTableViewCellRef sourcesHeading, receiversHeading;
    std::shared_ptr<MVStatusItemTableViewCell> display, connected, connecting, failed, audioFailed, recent,
        plain;
    std::shared_ptr<MVPinlinkCell> pinLink;
    std::shared_ptr<MVAdvancedDeviceCell> settings;
    std::shared_ptr<TWContextMenu> submenu;
    std::vector<qint64> selected;
};

} // namespace kitscene
