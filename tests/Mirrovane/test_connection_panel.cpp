// The status window's connection panel, rendered offscreen.
#include <gtest/gtest.h>

#include "Mirrovane/Mirrovane.h"
#include "apple-common/TWClock.h"
#include "apple-common/TWStatusAppearance.h"
#include "qt-test/qt_test_support.h"

namespace {

struct PanelFixture : ::testing::Test {
    PanelFixture() : panel(QRectF(0, 0, 340, 110)) { panel.resize(340, 110); }
    double X(QWidget *view) { return panel.upFrame(view).x(); }
    TWScopedManualClock clock;
    MVStatusItemConnectionView panel;
};

TEST_F(PanelFixture, ControlsStandWhereEachStatePutsThem)
{
    panel.setState(4);
    EXPECT_EQ(X(panel.audioSliderView()), 101);
    EXPECT_EQ(X(panel.cursorView()), 211);
    EXPECT_EQ(X(panel.hideNotificationView()), 246);
    EXPECT_EQ(X(panel.chkMirrorRect()), 285);
    EXPECT_EQ(MVAlpha(panel.hideNotificationView()), 1);
    panel.setState(5);
    EXPECT_EQ(X(panel.audioSliderView()), 101);
    EXPECT_EQ(X(panel.cursorView()), 211);
    EXPECT_EQ(X(panel.chkMirrorRect()), 246);
    EXPECT_EQ(MVAlpha(panel.hideNotificationView()), 0);
    EXPECT_TRUE(panel.chkHideNotifications()->toolTip().isEmpty());
    panel.setState(6);
    EXPECT_EQ(X(panel.musicControlView()), 44);
    EXPECT_EQ(X(panel.audioSliderView()), 158);
    EXPECT_EQ(MVAlpha(panel.btnPause()), 0);
    EXPECT_FALSE(panel.btnMusicPrev()->toolTip().isEmpty());
    // States 0 and 1 keep the controls where they were.
    panel.setState(0);
    EXPECT_EQ(X(panel.musicControlView()), 44);
    EXPECT_EQ(MVAlpha(panel.musicControlView()), 1);
    EXPECT_TRUE(panel.btnMusicPrev()->toolTip().isEmpty());
    panel.setState(3);
    EXPECT_EQ(MVAlpha(panel.mediaSliderview()), 1);
    EXPECT_EQ(MVAlpha(panel.audioSliderView()), 0);
    // Qt geometry is the y-up frame flipped: the close button's bottom is 18 above the panel's.
    EXPECT_EQ(panel.btnCancel()->geometry(), QRect(10, 110 - 18 - 28, 28, 28));
}

TEST_F(PanelFixture, IconSizesSetTitleAndDetail)
{
    struct Case {
        int side;
        double viewSide, titleX, detailX;
    } cases[] = {{64, 45, 66, 56}, {32, 37, 54, 10}, {40, 45, 66, 56}};
    for (const Case &c : cases) {
        QImage icon(c.side, c.side, QImage::Format_ARGB32);
        icon.fill(Qt::red);
        panel.setPanelIcon(icon);
        const QRectF frame = panel.upFrame(panel.iconView());
        EXPECT_EQ(frame.x(), 10) << c.side;
        EXPECT_EQ(frame.width(), c.viewSide) << c.side;
        EXPECT_EQ(frame.y() + frame.height(), 110 - 4) << c.side;
        EXPECT_EQ(X(panel.scrollingLabel()), c.titleX) << c.side;
        EXPECT_EQ(X(panel.detailLabel()), c.detailX) << c.side;
    }
    panel.setPanelIcon(QImage());
    EXPECT_EQ(MVAlpha(panel.iconView()), 0);
    EXPECT_EQ(X(panel.scrollingLabel()), 20);
}

TEST(MVStatusItemConnectionViewTest, TimeLabel)
{
    struct Case {
        double duration, position;
        bool down;
        const char *text;
    } cases[] = {
        {4000, 3725.9, false, "01:02:05"},   {4000, 3725.9, true, "-00:04:34"},
        {360000, 359999, false, "99:59:59"}, {400000, 360000, false, "100:00:00"},
        {100, 130, true, "-00:00:00"},       {0, 0, false, "00:00:00"},
        {10, -3, false, "00:00:00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MVStatusItemConnectionView::durationText(c.duration, c.position, c.down),
                  QString::fromLatin1(c.text))
            << c.duration << " " << c.position;
}

TEST_F(PanelFixture, FlagsAndSetters)
{
    panel.setCellState(1);
    EXPECT_TRUE(panel.btnCancel()->isEnabled());
    panel.setCellState(0);
    EXPECT_FALSE(panel.btnCancel()->isEnabled());
    EXPECT_FALSE(panel.btnPause()->isEnabled());
    panel.setCellState(2);
    EXPECT_FALSE(panel.btnCancel()->isEnabled()) << "other values leave them";
    panel.setCellState(1);
    panel.setCellState(2);
    EXPECT_TRUE(panel.btnPause()->isEnabled());

    panel.setState(2);
    panel.setIsPlaying(true);
    EXPECT_EQ(panel.pauseImageName(), QStringLiteral("Audio-Pause"));
    EXPECT_EQ(panel.musicPauseImageName(), QStringLiteral("Pause"));
    panel.setState(4);
    EXPECT_EQ(panel.pauseImageName(), QStringLiteral("Pause"));

    panel.setIsLoading(true);
    EXPECT_EQ(MVAlpha(panel.btnPause()), 0);
    EXPECT_FALSE(panel.btnPause()->isEnabled());
    EXPECT_TRUE(panel.progressIndicator()->isAnimating());
    EXPECT_EQ(panel.progressIndicator()->geometry().left(), panel.btnPause()->geometry().center().x() + 1);
    panel.setIsLoading(false);
    EXPECT_EQ(MVAlpha(panel.btnPause()), 1);
    EXPECT_FALSE(panel.progressIndicator()->isAnimating());

    panel.setMediaDuration(4000, 3725.9);
    panel.toggleReverse();
    EXPECT_EQ(panel.durationLabel()->title(), QStringLiteral("-00:04:34"));

    // Titles: nil and "" keep the previous one; the same one changes nothing.
    panel.setTitleText(QStringLiteral("<b>x</b><img src=\"file:///x.png\">"));
    panel.setTitleText(QString());
    panel.setTitleText(QStringLiteral(""));
    EXPECT_EQ(panel.titleLabel()->text(), QStringLiteral("<b>x</b><img src=\"file:///x.png\">"));
    EXPECT_EQ(panel.titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(panel.detailLabel()->textFormat(), Qt::PlainText);
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(Qt::blue);
    panel.setPanelIcon(icon);
    for (const char *album : {"<b>Album</b>", "Simon & Garfunkel", "\"Live\""}) {
        panel.setIconToolTip(QString::fromUtf8(album));
        EXPECT_EQ(qttest::ShownToolTip(panel.iconView()->toolTip()), QString::fromUtf8(album));
    }
}

TEST_F(PanelFixture, BothThemesRender)
{
    panel.setState(4);
    panel.setCellState(1);
    panel.setTitleText(QStringLiteral("Built-in display"));
    panel.detailLabel()->setText(QStringLiteral("1920 x 1080"));
    for (bool dark : {false, true}) {
        TWStatusAppearance::sharedAppearance()->setIsDark(dark);
        panel.updateThemeInterface();
        for (double ratio : {1.0, 2.0}) {
            const QColor base = dark ? QColor(40, 40, 40) : QColor(255, 255, 255);
            const QImage image = qttest::Render(&panel, ratio, base);
            // The close icon's ring: dark ink in the light theme, light ink in the dark one.
            int ink = 0;
            const QRect button = panel.btnCancel()->geometry();
            for (int y = button.top(); y <= button.bottom(); ++y) {
                const int l =
                    qttest::Pixel(image, int((button.left() + 3) * ratio), int(y * ratio)).lightness();
                ink += dark ? l > 180 : l < 90;
            }
            EXPECT_GT(ink, 0) << dark << " " << ratio;
            qttest::Keep(image, dark ? (ratio == 1 ? "panel_dark_1x" : "panel_dark_2x")
                                     : (ratio == 1 ? "panel_light_1x" : "panel_light_2x"));
        }
    }
    TWStatusAppearance::sharedAppearance()->setIsDark(false);
}

} // namespace
