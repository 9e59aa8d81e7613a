// The status window's receiver row, rendered offscreen.
#include <gtest/gtest.h>

#include <QMouseEvent>

#include "Mirrovane/Mirrovane.h"
#include "apple-common/TWClock.h"
#include "apple-common/TWStatusAppearance.h"
#include "qt-test/qt_test_support.h"

namespace {

struct RowFixture : ::testing::Test {
    RowFixture() : row(QRectF(0, 0, 300, 34)) { row.resize(300, 34); }
    TWScopedManualClock clock;
    MVStatusItemTableViewCell row;
};

TEST_F(RowFixture, NewRowShowsDesktopOffOnly)
{
    EXPECT_EQ(row.iconName(), QStringLiteral("Desktop-Off"));
    EXPECT_EQ(MVAlpha(row.progressIndicator()), 0);
    EXPECT_EQ(MVAlpha(row.btnError()), 0);
    EXPECT_EQ(MVAlpha(row.btnAudio()), 0);
    EXPECT_EQ(row.label()->font().pixelSize(), 13);
    EXPECT_EQ(row.label()->geometry(), QRect(44, 7, 231, 20)) << "a display row: no audio button";
    EXPECT_EQ(row.btnAudio()->geometry(), QRect(247, 3, 28, 28));
}

// Source rows never show the audio button and their label runs up to its
// right edge; receiver rows keep the button's room free, whatever the order
// in which the styles come.
TEST_F(RowFixture, LabelWidthFollowsTheRowKind)
{
    const struct {
        int style;
        int width;
    } cases[] = {{1, 231}, {2, 231}, {4, 231}, {6, 201}, {13, 201}, {18, 201}, {0, 231}};
    for (const auto &c : cases) {
        row.setStyle(c.style);
        EXPECT_EQ(row.label()->geometry(), QRect(44, 7, c.width, 20)) << c.style;
        if (MVStatusItemTableViewCell::showsAudioButton(c.style))
            EXPECT_LE(row.label()->geometry().right(), row.btnAudio()->geometry().left()) << c.style;
        else
            EXPECT_EQ(row.label()->geometry().right() + 1, row.btnAudio()->geometry().right() + 1) << c.style;
    }
}

// Each setter clears the flags it excludes; the rest stay.
TEST_F(RowFixture, SettersClearExcludedFlags)
{
    using Setter = void (MVStatusItemTableViewCell::*)(bool);
    struct Case {
        const char *name;
        Setter setter;
        bool connecting, error, checked, audioError; // after setting YES from all set
    } cases[] = {
        {"connecting", &MVStatusItemTableViewCell::setIsConnecting, true, false, false, false},
        {"error", &MVStatusItemTableViewCell::setIsError, false, true, false, false},
        {"audio error", &MVStatusItemTableViewCell::setIsAudioError, false, false, true, true},
        {"checked", &MVStatusItemTableViewCell::setIsChecked, false, false, true, true},
    };
    for (const Case &c : cases) {
        MVStatusItemTableViewCell cell(QRectF(0, 0, 300, 34));
        cell.setStyle(6);
        // Reach "all set" through the setters' own order.
        cell.setIsChecked(true);
        cell.setIsAudioError(true);
        (cell.*c.setter)(false);
        // Set the flags under test so that the target one changes to YES last.
        if (c.setter != &MVStatusItemTableViewCell::setIsConnecting) cell.setIsConnecting(true);
        if (c.setter != &MVStatusItemTableViewCell::setIsError) cell.setIsError(true);
        if (c.setter == &MVStatusItemTableViewCell::setIsChecked) cell.setIsAudioError(true);
        if (c.setter == &MVStatusItemTableViewCell::setIsAudioError) cell.setIsChecked(true);
        (cell.*c.setter)(true);
        EXPECT_EQ(cell.isConnecting(), c.connecting) << c.name;
        EXPECT_EQ(cell.isError(), c.error) << c.name;
        EXPECT_EQ(cell.isChecked(), c.checked) << c.name;
        EXPECT_EQ(cell.isAudioError(), c.audioError) << c.name;
        // Exactly one of spinner, error button and icon shows.
        const double shown =
            MVAlpha(cell.progressIndicator()) + MVAlpha(cell.btnError()) + MVAlpha(cell.iconView());
        EXPECT_EQ(shown, 1) << c.name;
        EXPECT_EQ(cell.progressIndicator()->isAnimating(), cell.isConnecting()) << c.name;
    }
}

TEST_F(RowFixture, IconNamesAndAudioButton)
{
    row.setStyle(6);
    row.setIsRecent(true);
    row.setIsMirroring(true);
    EXPECT_EQ(row.iconName(), QStringLiteral("atv-Recent-On"));
    EXPECT_FALSE(row.iconView()->pixmap().isNull());
    EXPECT_EQ(MVAlpha(row.btnAudio()), 0) << "not checked: no audio button";
    row.setIsChecked(true);
    row.setAudioState(2);
    EXPECT_EQ(row.audioImageName(), QStringLiteral("Audio-Muted"));
    EXPECT_TRUE(row.btnAudio()->isEnabled());
    row.setAudioState(7);
    EXPECT_EQ(row.audioImageName(), QStringLiteral("Audio-Muted")) << "out of range keeps the image";
    row.setStyle(18);
    EXPECT_EQ(row.iconName(), QStringLiteral("-Recent-On"));
    EXPECT_TRUE(row.iconView()->pixmap().isNull()) << "no icon for an unknown style";

    MVStatusItemTableViewCell source(QRectF(0, 0, 300, 34));
    source.setStyle(2);
    source.setIsChecked(true);
    EXPECT_EQ(MVAlpha(source.btnAudio()), 0) << "source rows never show it";
}

TEST_F(RowFixture, ClickOnAnEnabledAudioButtonIsNotTheRows)
{
    QWidget window;
    window.resize(300, 34);
    row.setParent(&window);
    window.show();
    const QPointF inside = row.btnAudio()->geometry().center();
    auto release = [&](QPointF local) {
        QMouseEvent event(QEvent::MouseButtonRelease, local, row.mapToGlobal(local), Qt::LeftButton,
                          Qt::NoButton, Qt::NoModifier);
        return row.mouseUpShouldTriggerAction(&event);
    };
    EXPECT_TRUE(release(inside)) << "disabled button: the row takes the click";
    row.setStyle(6);
    row.setIsChecked(true);
    ASSERT_TRUE(row.btnAudio()->isEnabled());
    EXPECT_FALSE(release(inside));
    EXPECT_TRUE(release(QPointF(100, 17)));
    row.setParent(nullptr);
}

TEST_F(RowFixture, ThemeTintAndPlainNames)
{
    row.setStyle(6);
    row.label()->setText(QStringLiteral("<b>x</b><img src=\"file:///x.png\">"));
    row.setIsChecked(true);
    for (bool dark : {false, true}) {
        TWStatusAppearance::sharedAppearance()->setIsDark(dark);
        row.updateThemeInterface();
        for (double ratio : {1.0, 2.0}) {
            const QImage image = qttest::Render(&row, ratio);
            // The selection tint: black at 0.1 in the light theme, white at 0.1 in the dark.
            const QColor tint = dark ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26);
            EXPECT_PIXEL(image, int(290 * ratio), int(2 * ratio), tint, 3) << dark;
            qttest::Keep(image, dark ? (ratio == 1 ? "row_dark_1x" : "row_dark_2x")
                                     : (ratio == 1 ? "row_light_1x" : "row_light_2x"));
        }
    }
    TWStatusAppearance::sharedAppearance()->setIsDark(false);
    EXPECT_EQ(row.label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(row.label()->text(), QStringLiteral("<b>x</b><img src=\"file:///x.png\">"));
}

} // namespace

namespace {

TEST(MVAdvancedDeviceCellTest, UnderscanRowComesAndGoes)
{
    int device = 0;
    MVAdvancedDeviceCell cell(&device);
    EXPECT_TRUE(cell.showingUnderscanSlider());
    EXPECT_DOUBLE_EQ(cell.itemHeight(), 120);
    // The nesting the slider actions rely on.
    EXPECT_EQ(static_cast<TWTableViewCell *>(cell.underscanSlider()->parentWidget())->tagPointer(), &device);
    EXPECT_EQ(
        static_cast<TWTableViewCell *>(cell.audioSlider()->parentWidget()->parentWidget())->tagPointer(),
        &device);
    EXPECT_EQ(cell.underscanSlider()->numberOfTickMarks(), 20);
    EXPECT_DOUBLE_EQ(cell.underscanSlider()->maxValue(), 0.2);
    EXPECT_DOUBLE_EQ(cell.audioSlider()->maxValue(), 30);

    cell.setShowingUnderscanSlider(false);
    cell.setShowingUnderscanSlider(false);
    EXPECT_DOUBLE_EQ(cell.itemHeight(), 70);
    EXPECT_EQ(cell.underscanSlider(), nullptr);
    EXPECT_EQ(cell.txtUnderscan(), nullptr);
    EXPECT_EQ(cell.txtUS1(), nullptr);
    EXPECT_EQ(cell.txtUS2(), nullptr);
    cell.setShowingUnderscanSlider(true);
    MVUnderscanSlider *first = cell.underscanSlider();
    ASSERT_NE(first, nullptr);
    cell.setShowingUnderscanSlider(true);
    EXPECT_EQ(cell.underscanSlider(), first) << "showing twice builds nothing new";
    EXPECT_DOUBLE_EQ(cell.itemHeight(), 120);
}

TEST(MVAdvancedDeviceCellTest, ResizingKeepsTheAnchors)
{
    int device = 0;
    MVAdvancedDeviceCell cell(&device);
    cell.setFrame(QRectF(0, 0, 260, 120));
    const QRect slider = cell.underscanSlider()->geometry();
    const QRect audio = cell.audioSliderView()->geometry();
    const QRect label = cell.txtAudio()->geometry();
    EXPECT_EQ(slider, QRect(110, 76, 135, 24));
    EXPECT_EQ(audio, QRect(110, 40, 140, 24));
    cell.setFrame(QRectF(0, 0, 300, 120));
    EXPECT_EQ(cell.underscanSlider()->geometry(), slider.translated(40, 0));
    EXPECT_EQ(cell.audioSliderView()->geometry(), audio.translated(40, 0));
    EXPECT_EQ(cell.txtUS2()->x(), slider.right() + 1 - 24 + 40);
    EXPECT_EQ(cell.txtAudio()->geometry(), label);
    EXPECT_EQ(cell.header()->width(), 300);
    for (bool dark : {false, true}) {
        TWStatusAppearance::sharedAppearance()->setIsDark(dark);
        cell.updateThemeInterface();
        EXPECT_EQ(cell.txtAudio()->palette().color(QPalette::WindowText),
                  TWStatusAppearance::sharedAppearance()->cellTextColorIsHighlighted(false));
        qttest::Keep(qttest::Render(&cell, 2, dark ? QColor(50, 50, 50) : Qt::white),
                     dark ? "settings_dark_2x" : "settings_light_2x");
    }
    TWStatusAppearance::sharedAppearance()->setIsDark(false);
}

TEST(MVPinlinkCellTest, NewRowAndTheme)
{
    MVPinlinkCell row;
    row.setFrame(QRectF(0, 0, 340, 34));
    EXPECT_FALSE(row.showsHighlight());
    EXPECT_TRUE(row.textField()->text().isEmpty());
    EXPECT_EQ(row.textField()->x(), 45);
    EXPECT_EQ(row.textField()->width(), 200);
    EXPECT_EQ(row.btnConnect()->x(), 285);
    EXPECT_EQ(row.btnConnect()->toolTip(), QStringLiteral("Connect"));
    TWStatusAppearance::sharedAppearance()->setIsDark(true);
    row.updateThemeInterface();
    EXPECT_EQ(row.btnConnect()->buttonAttributes(), MVUITheme::standardButtonDrawingAttributes());
    qttest::Keep(qttest::Render(&row, 2, QColor(50, 50, 50)), "pinlink_dark_2x");
    TWStatusAppearance::sharedAppearance()->setIsDark(false);
    row.updateThemeInterface();
    qttest::Keep(qttest::Render(&row, 2, Qt::white), "pinlink_light_2x");
}

} // namespace
