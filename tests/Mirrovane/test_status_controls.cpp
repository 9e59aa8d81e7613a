// The status window's theme, small views, sliders and scrolling label,
// rendered offscreen.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QTest>

#include <cmath>
#include <limits>

#include "Mirrovane/Mirrovane.h"
#include "apple-common/TWButton.h"
#include "apple-common/TWClock.h"
#include "apple-common/TWStatusAppearance.h"
#include "qt-test/qt_test_support.h"

namespace {

// Sets the shared theme for a scope.
class ScopedTheme {
  public:
    explicit ScopedTheme(bool dark) : previous_(TWStatusAppearance::sharedAppearance()->isDark())
    {
        TWStatusAppearance::sharedAppearance()->setIsDark(dark);
    }
    ~ScopedTheme() { TWStatusAppearance::sharedAppearance()->setIsDark(previous_); }

  private:
    bool previous_;
};

TEST(MVUIThemeTest, ButtonAttributesFollowTheTheme)
{
    {
        ScopedTheme light(false);
        const TWDrawingAttributes a = MVUITheme::standardButtonDrawingAttributes();
        EXPECT_EQ(a.size(), 8);
        EXPECT_EQ(a.value(kTWButtonTopColorKey).value<QColor>(), QColor(255, 255, 255));
        EXPECT_EQ(a.value(kTWButtonInnerStrokeKey).value<QColor>().red(), 76);
        EXPECT_DOUBLE_EQ(a.value(kTWButtonRadiusKey).toDouble(), 3.0);
        EXPECT_EQ(a.value(kTWButtonTopHighlightKey).value<QColor>().alpha(), 0);
    }
    {
        ScopedTheme dark(true);
        TWStatusAppearance *appearance = TWStatusAppearance::sharedAppearance();
        const TWDrawingAttributes a = MVUITheme::standardButtonDrawingAttributes();
        EXPECT_EQ(a.value(kTWButtonTopColorKey).value<QColor>(), appearance->trayBackgroundFillColor());
        EXPECT_EQ(a.value(kTWButtonBottomColorKey).value<QColor>(), appearance->trayBackgroundFillColor());
        for (const char *key : {kTWButtonInnerStrokeKey, kTWButtonStrokeKey, kTWButtonBottomHighlightKey})
            EXPECT_EQ(a.value(key).value<QColor>(), appearance->trayBackgroundBorderColor()) << key;
        EXPECT_DOUBLE_EQ(a.value(kTWButtonRadiusKey).toDouble(), 3.0);
    }
}

// Every named icon exists; the dark variant is the light one inverted.
TEST(MVUIThemeTest, IconsExistAndInvertInTheDarkTheme)
{
    using Getter = QImage (*)();
    const Getter getters[] = {
        MVUITheme::refreshIcon,   MVUITheme::connectIcon,    MVUITheme::closeConnectionIcon,
        MVUITheme::volumeUpIcon,  MVUITheme::volumeDownIcon, MVUITheme::playIcon,
        MVUITheme::pauseIcon,     MVUITheme::audioNextIcon,  MVUITheme::audioPrevIcon,
        MVUITheme::audioPlayIcon, MVUITheme::audioPauseIcon};
    for (Getter get : getters) {
        QImage light, dark;
        {
            ScopedTheme theme(false);
            light = get().convertToFormat(QImage::Format_ARGB32);
            EXPECT_EQ(light, get().convertToFormat(QImage::Format_ARGB32))
                << "light icons are the named image";
        }
        {
            ScopedTheme theme(true);
            dark = get().convertToFormat(QImage::Format_ARGB32);
        }
        ASSERT_FALSE(light.isNull());
        ASSERT_EQ(light.size(), dark.size());
        EXPECT_GE(light.devicePixelRatio(), 2.0);
        // Find an opaque dark pixel of the artwork: it is light in the dark theme.
        bool checked = false;
        for (int y = 0; y < light.height() && !checked; ++y)
            for (int x = 0; x < light.width() && !checked; ++x) {
                const QColor c = qttest::Pixel(light, x, y);
                if (c.alpha() == 255 && c.lightness() < 80) {
                    EXPECT_GT(qttest::Pixel(dark, x, y).lightness(), 170);
                    checked = true;
                }
            }
        EXPECT_TRUE(checked) << "the artwork has a dark opaque pixel";
    }
}

TEST(MVUIThemeTest, HorizontalRuleAndFadeViewDraw)
{
    MVHorizontalRule rule(QRect(0, 0, 40, 9));
    rule.setColor(QColor(255, 0, 0));
    for (double ratio : {1.0, 2.0}) {
        const QImage image = qttest::Render(&rule, ratio);
        EXPECT_PIXEL(image, int(20 * ratio), int(4.6 * ratio), QColor(255, 0, 0), 40);
        EXPECT_EQ(qttest::Pixel(image, int(20 * ratio), 0).alpha(), 0);
    }

    MVFadeView fade(QRect(0, 0, 100, 10));
    EXPECT_EQ(fade.gradientBuilds(), 1);
    fade.setFadeColor(QColor(0, 0, 0));
    EXPECT_EQ(fade.gradientBuilds(), 1) << "the colour already held builds nothing";
    struct Case {
        int direction;
        int denseX; // the end at alpha 0.18
    } cases[] = {{0, 1}, {1, 98}, {7, 1}};
    for (const Case &c : cases) {
        fade.setDirection(c.direction);
        const QImage image = qttest::Render(&fade, 1);
        EXPECT_NEAR(qttest::Pixel(image, c.denseX, 5).alphaF(), 0.18, 0.02) << c.direction;
        EXPECT_LT(qttest::Pixel(image, 99 - c.denseX, 5).alpha(), 3) << c.direction;
    }
    fade.setFadeColor(std::nullopt);
    EXPECT_FALSE(fade.gradient().has_value());
    EXPECT_EQ(qttest::Pixel(qttest::Render(&fade, 1), 1, 5).alpha(), 0) << "no gradient, nothing drawn";
}

// ---- Sliders ----

TEST(MVSlidersTest, KnobGeometry)
{
    const QSizeF track(130, 20);
    struct Case {
        float value;
        double maximum;
        double mediaX, roundX;
    } cases[] = {
        {0, 100, 2, 1},
        {100, 100, 2 + 126, 130 - 12},
        {200, 100, 2 + 126, 130 - 12}, // past the maximum: clamped
        {-5, 100, 2, 1},               // below the minimum: clamped
        {0, 0, 2, 1},                  // a zero maximum: fraction 0
        {5, -1, 2, 1},
        {std::numeric_limits<float>::quiet_NaN(), 10, 2, 1},
    };
    for (const Case &c : cases) {
        const double f = MVSliderFraction(c.value, c.maximum);
        EXPECT_DOUBLE_EQ(MVMediaSliderKnobRect(f, track, QSizeF(2, 12)).x(), c.mediaX)
            << c.value << "/" << c.maximum;
        EXPECT_DOUBLE_EQ(MVRoundSliderKnobRect(f, track).x(), c.roundX) << c.value << "/" << c.maximum;
    }
    // x0 exactly at half the track width moves one point left.
    const QSizeF even(111, 24); // (111 - 11) * f = 55.5 at f = 0.555
    EXPECT_DOUBLE_EQ(MVRoundSliderKnobRect(0.555, even).x(), 55.5 - 1);
    EXPECT_DOUBLE_EQ(MVRoundSliderKnobRect(0.5, even).x(), 50 + 1);
    EXPECT_DOUBLE_EQ(MVRoundSliderKnobRect(0, QSizeF(70, 24)).y(), 6);
    EXPECT_DOUBLE_EQ(MVMediaSliderKnobRect(0, QSizeF(130, 20), QSizeF(2, 12)).y(), 4);
    EXPECT_DOUBLE_EQ(MVMediaSliderKnobRect(0, QSizeF(130, 21), QSizeF(2, 12)).y(), 4);
}

TEST(MVSlidersTest, DrawnKnobsAndBars)
{
    MVMediaSlider media;
    media.resize(130, 20);
    media.setRange(0, 60);
    media.setDoubleValue(30);
    MVAudioSlider audio;
    audio.resize(70, 24);
    audio.setRange(0, 30);
    audio.setDoubleValue(0);
    for (double ratio : {1.0, 2.0}) {
        const QImage m = qttest::Render(&media, ratio, Qt::white);
        const int knobX = int((2 + 0.5 * 126 + 1) * ratio);
        EXPECT_PIXEL(m, knobX, int(10 * ratio), QColor(0, 0, 0), 30);
        EXPECT_PIXEL(m, int(100 * ratio), int(10 * ratio), QColor(171, 171, 171), 12);
        EXPECT_PIXEL(m, int(100 * ratio), int(5 * ratio), QColor(255, 255, 255), 3);
        qttest::Keep(m, ratio == 1 ? "media_slider_1x" : "media_slider_2x");

        QImage a = qttest::Render(&audio, ratio, QColor(200, 220, 255));
        EXPECT_PIXEL(a, int(6.5 * ratio), int(12 * ratio), QColor(255, 255, 255), 10); // knob at x 1
        EXPECT_PIXEL(a, int(50 * ratio), int(12 * ratio), QColor(128, 128, 128), 12);  // bar
        EXPECT_PIXEL(a, int(50 * ratio), int(3 * ratio), QColor(200, 220, 255), 3);
        qttest::Keep(a, ratio == 1 ? "audio_slider_1x" : "audio_slider_2x");
    }
    // A zero maximum (a media file of no duration) draws the knob at the start.
    media.setRange(0, 0);
    media.setDoubleValue(5);
    EXPECT_DOUBLE_EQ(media.knobRect().x(), 2);
    qttest::Render(&media, 1);
}

TEST(MVSlidersTest, UnderscanTicks)
{
    MVUnderscanSlider slider;
    slider.resize(135, 24);
    slider.setRange(0, 0.2);
    const QList<double> ticks = slider.tickPositions();
    ASSERT_EQ(ticks.size(), 20);
    EXPECT_DOUBLE_EQ(ticks.front(), 5);
    EXPECT_DOUBLE_EQ(ticks[1], 5 + 7); // 135 / 19 = 7.1, cut to 7
    EXPECT_DOUBLE_EQ(ticks.back(), 5 + 19 * 7);
    const QImage image = qttest::Render(&slider, 2, Qt::white);
    EXPECT_LT(qttest::Pixel(image, int(5.7 * 2), int(2.5 * 2)).lightness(), 200) << "the first tick";
    EXPECT_EQ(qttest::Pixel(image, int(9 * 2), int(2.5 * 2)), QColor(Qt::white)) << "between ticks";
    qttest::Keep(image, "underscan_slider_2x");
    slider.setNumberOfTickMarks(0);
    EXPECT_TRUE(slider.tickPositions().isEmpty());
    slider.setNumberOfTickMarks(-3);
    EXPECT_TRUE(slider.tickPositions().isEmpty());
    MVMediaSlider media;
    EXPECT_EQ(media.tickPosition(), QSlider::NoTicks);
}

TEST(MVSlidersTest, UserMovesFollowTheRange)
{
    MVAudioSlider slider;
    slider.resize(70, 24);
    slider.setRange(0, 30);
    double seen = -1;
    QObject::connect(&slider, &MVSliderBase::doubleValueChanged, [&](double v) { seen = v; });
    slider.setDoubleValue(12);
    EXPECT_EQ(seen, -1) << "setting the value is not a user move";
    slider.setValue(slider.maximum()); // as a key or drag would
    EXPECT_DOUBLE_EQ(seen, 30);
    EXPECT_DOUBLE_EQ(slider.doubleValue(), 30);
}

// A press on the track puts the knob under the pointer (and reports it as a
// user move); a press on the knob leaves the value where it is.
TEST(MVSlidersTest, TrackPressMovesTheKnobToThePointer)
{
    struct Case {
        int x;
        double low, high;
    } cases[] = {{90, 25, 30}, {50, 13, 17}, {3, 0, 0}};
    for (const Case &c : cases) {
        MVAudioSlider slider;
        slider.resize(100, 24);
        slider.setRange(0, 30);
        slider.setDoubleValue(c.x < 10 ? 15 : 0);
        slider.show();
        double seen = -1;
        QObject::connect(&slider, &MVSliderBase::doubleValueChanged, [&](double v) { seen = v; });
        QTest::mouseClick(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(c.x, 12));
        EXPECT_GE(slider.doubleValue(), c.low) << c.x;
        EXPECT_LE(slider.doubleValue(), c.high) << c.x;
        EXPECT_DOUBLE_EQ(seen, slider.doubleValue()) << c.x;
    }
    MVAudioSlider slider;
    slider.resize(100, 24);
    slider.setRange(0, 30);
    slider.setDoubleValue(15);
    slider.show();
    const QPoint knob = slider.knobRect().center().toPoint();
    QTest::mouseClick(&slider, Qt::LeftButton, Qt::NoModifier, knob);
    EXPECT_NEAR(slider.doubleValue(), 15, 0.5) << "a press on the knob does not jump";
}

// ---- Scrolling label ----

struct LabelFixture : ::testing::Test {
    LabelFixture()
    {
        auto *label = new QLabel;
        label->resize(100, 19);
        label->setFont(TWMenuBarFontOfSize(16));
        view = std::make_unique<MVScrollingLabel>(label, &window);
        window.resize(100, 19);
        window.show();
    }
    double Width(const QString &text)
    {
        return std::ceil(QFontMetricsF(view->label()->font()).horizontalAdvance(text));
    }
    TWScopedManualClock clock;
    QWidget window;
    std::unique_ptr<MVScrollingLabel> view;
};

TEST_F(LabelFixture, OnlyWiderTextSlides)
{
    view->setText(QStringLiteral("Hi"));
    EXPECT_FALSE(view->shouldScroll());
    EXPECT_EQ(view->label()->width(), 100) << "narrow text is laid out at the view's width";
    EXPECT_EQ(view->secondLabel()->x(), 100);

    // Text exactly as wide as the view does not slide.
    QString exact = QStringLiteral("W");
    while (exact.size() < 100 && Width(exact + QStringLiteral("W")) <= 100)
        exact += QStringLiteral("W");
    ASSERT_GT(Width(exact), 0);
    view->resize(int(Width(exact)), 19);
    view->setText(QString());
    view->setText(exact);
    EXPECT_FALSE(view->shouldScroll());
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(view.get(), &enter);
    EXPECT_FALSE(view->animating());

    view->resize(100, 19);
    const QString longText = QStringLiteral("A very long title of a track that does not fit");
    view->setText(longText);
    EXPECT_TRUE(view->shouldScroll());
    const double w = Width(longText);
    EXPECT_EQ(view->label()->width(), int(w));
    EXPECT_EQ(view->secondLabel()->x(), int(w));
}

TEST_F(LabelFixture, SlideRunsTenSecondsAndEquallyNamedTextKeepsIt)
{
    const QString longText = QStringLiteral("A very long title of a track that does not fit");
    view->setText(longText);
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(view.get(), &enter);
    ASSERT_TRUE(view->animating());
    EXPECT_TRUE(view->isMasked());
    const double w = view->label()->width();
    clock.clock.advance(5.0);
    EXPECT_NEAR(view->slideOffset(), w / 2, w / 60);
    EXPECT_NEAR(view->label()->x(), -w / 2, w / 60 + 1);
    EXPECT_NEAR(view->secondLabel()->x(), w / 2, w / 60 + 1);
    // Fading ends while sliding.
    const QImage image = qttest::Render(&window, 1, Qt::white);
    qttest::Keep(image, "scrolling_label_sliding");

    view->setText(QString(longText)); // an equal string: the slide goes on
    EXPECT_TRUE(view->animating());
    QCoreApplication::sendEvent(view.get(), &enter); // entering again does nothing
    clock.clock.advance(5.1);
    EXPECT_FALSE(view->animating());
    EXPECT_FALSE(view->isMasked());
    EXPECT_EQ(view->label()->x(), 0) << "the title ends where it began";
    EXPECT_EQ(clock.clock.pendingCount(), 0u);

    QCoreApplication::sendEvent(view.get(), &enter);
    ASSERT_TRUE(view->animating());
    view->setText(QStringLiteral("Another title that is also much too long to fit"));
    EXPECT_FALSE(view->animating()) << "a new text stops the slide";
    EXPECT_EQ(clock.clock.pendingCount(), 0u);
}

TEST_F(LabelFixture, NullTextKeepsTheFramesAndTextIsPlain)
{
    const QString longText = QStringLiteral("<b>x</b><img src=\"file:///x.png\"> and a long tail of text");
    view->setText(longText);
    const QRect frame = view->label()->geometry();
    view->setText(QString());
    EXPECT_TRUE(view->label()->text().isEmpty());
    EXPECT_EQ(view->label()->geometry(), frame);
    EXPECT_TRUE(view->shouldScroll());
    view->setText(longText);
    EXPECT_EQ(view->label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->secondLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->label()->text(), longText);
}

} // namespace
