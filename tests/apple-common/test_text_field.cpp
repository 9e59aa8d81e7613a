// TWTextField rendered offscreen and driven with QTest: shapes forming a
// group, the error icon, secure entry, the focused bottom stroke, focus
// signals and ring, the spinner.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "apple-common/TWTextField.h"
#include "qt-test/qt_test_support.h"

using qttest::Render;

namespace {
const QColor kInside(255, 0, 0), kOutside(0, 0, 255), kBottom(0, 160, 0), kFocused(255, 0, 255);

TWDrawingAttributes ProbeAttributes(bool withBottomStrokes = false)
{
    TWDrawingAttributes attributes{
        {QLatin1String(kTWTextFieldInsideStrokeKey), kInside},
        {QLatin1String(kTWTextFieldOutsideStrokeKey), kOutside},
        {QLatin1String(kTWTextFieldRadiusKey), 6.0},
        {QLatin1String(kTWTextFieldShadowRadiusKey), 0.0},
        {QLatin1String(kTWTextFieldShadowAlphaKey), 0.0},
    };
    if (withBottomStrokes) {
        attributes.insert(QLatin1String(kTWTextFieldBottomStrokeKey), kBottom);
        attributes.insert(QLatin1String(kTWTextFieldHighlightedBottomStrokeKey), kFocused);
    }
    return attributes;
}

// A shown, active window holding one field, for focus and typing.
struct FieldWindow {
    QWidget window;
    TWTextField *field;
    explicit FieldWindow(uint64_t style = 2)
    {
        window.resize(240, 60);
        window.setFocusPolicy(Qt::StrongFocus);
        field = TWTextField::textFieldWithStyle(style, &window);
        field->setGeometry(10, 10, 200, 30);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        // Activation focuses the field; start from the window instead.
        window.setFocus(Qt::OtherFocusReason);
        EXPECT_TRUE(qttest::WaitFor([this] { return !field->hasFocus(); }));
    }
    void Focus()
    {
        field->setFocus(Qt::OtherFocusReason);
        EXPECT_TRUE(qttest::WaitFor([this] { return field->hasFocus(); }));
    }
};
} // namespace

TEST(TextField, StackedStylesFormOneRoundedGroup)
{
    QWidget group;
    group.resize(200, 90);
    const uint64_t styles[3] = {kTWTextFieldStyleTop, kTWTextFieldStyleMiddle, kTWTextFieldStyleBottom};
    for (int i = 0; i < 3; ++i) {
        TWTextField *field = TWTextField::textFieldWithStyle(styles[i], &group);
        field->setGeometry(0, 30 * i, 200, 30);
        field->setDrawingAttributes(ProbeAttributes());
    }
    const QImage image = Render(&group, 1);
    qttest::Keep(image, "field-group");
    // Rounded outer corners, square corners at the joins.
    EXPECT_LT(qttest::Pixel(image, 0, 0).alpha(), 8);
    EXPECT_LT(qttest::Pixel(image, 199, 0).alpha(), 8);
    EXPECT_LT(qttest::Pixel(image, 0, 89).alpha(), 8);
    EXPECT_LT(qttest::Pixel(image, 199, 89).alpha(), 8);
    for (int y : {29, 30, 45, 59, 60}) {
        EXPECT_PIXEL(image, 0, y, kInside, 0) << "left side runs through the joins";
        EXPECT_PIXEL(image, 199, y, kInside, 0) << "right side runs through the joins";
    }
    // Each join is a pair of outside-stroke lines; the outer edges are inside strokes.
    for (int y : {29, 30, 59, 60})
        EXPECT_PIXEL(image, 100, y, kOutside, 0);
    EXPECT_PIXEL(image, 100, 0, kInside, 0);
    EXPECT_PIXEL(image, 100, 89, kInside, 0);
    EXPECT_PIXEL(image, 100, 15, QColor(Qt::white), 0) << "default fill";
    EXPECT_PIXEL(image, 100, 45, QColor(Qt::white), 0);
}

TEST(TextField, DefaultsAndStylesAboveThree)
{
    // No attributes: black outlines of radius 10.
    std::unique_ptr<TWTextField> plain(TWTextField::textFieldWithStyle(2));
    plain->resize(200, 30);
    const QImage image = Render(plain.get(), 1);
    EXPECT_LT(qttest::Pixel(image, 1, 1).alpha(), 8) << "radius 10 corner";
    EXPECT_PIXEL(image, 100, 0, QColor(Qt::black), 60);
    EXPECT_PIXEL(image, 0, 15, QColor(Qt::black), 60);
    EXPECT_EQ(TWTextField::defaultDrawingAttributes(true).value(QLatin1String(kTWTextFieldShadowRadiusKey)),
              3.0);
    // Style 7 draws like style 2.
    std::unique_ptr<TWTextField> seven(TWTextField::textFieldWithStyle(7));
    seven->resize(200, 30);
    EXPECT_EQ(Render(seven.get(), 1), image);
    EXPECT_EQ(TWTextField(QRect(0, 0, 10, 10)).cachedStyle(), 2u);
}

TEST(TextField, ErrorIconNarrowsTheTextAreaUntilTyping)
{
    FieldWindow w;
    TWTextField *field = w.field;
    field->setAccessoryOffset(10);
    const double wide = field->cell()->editingRect(QRectF(0, 0, 200, 30)).width();
    EXPECT_DOUBLE_EQ(wide, 200 - 22 - 10);
    field->setHasError(true);
    EXPECT_DOUBLE_EQ(field->cell()->editingRect(QRectF(0, 0, 200, 30)).width(), wide - 21);
    EXPECT_GE(field->textMargins().right(), 21 + 10 + 11 - 2 - 1);
    // The icon's right edge is 11 + accessoryOffset in from the field's right end.
    const QRectF icon = field->cell()->errorIconRect(QRectF(0, 0, 200, 30));
    EXPECT_EQ(icon, QRectF(200 - 11 - 10 - 21, 4.5, 21, 21));
    QImage image = Render(field, 2);
    qttest::Keep(image, "field-error");
    EXPECT_PIXEL(image, (int)(icon.center().x() * 2), (int)(icon.center().y() * 2) - 8, QColor(Qt::white), 30)
        << "white mark of the alert";
    EXPECT_PIXEL(image, (int)(icon.left() * 2) + 6, (int)(icon.center().y() * 2), QColor(0xe0, 0x38, 0x3e),
                 30);

    w.Focus();
    QTest::keyClicks(field, QStringLiteral("a"));
    EXPECT_FALSE(field->hasError()) << "typing clears the error";
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(field->hasError()) << "emptying the field does not bring it back";
    image = Render(field, 2);
    EXPECT_PIXEL(image, (int)(icon.left() * 2) + 6, (int)(icon.center().y() * 2), QColor(Qt::white), 0);

    field->setText(QString());
    EXPECT_EQ(field->text(), QStringLiteral(""));
}

TEST(TextField, SecureEntryKeepsTheTextAndShowsTheLock)
{
    FieldWindow w;
    TWTextField *field = w.field;
    w.Focus();
    QTest::keyClicks(field, QStringLiteral("hunter2"));
    const QRectF lockArea(200 - 11 - 13, (30 - 16) / 2.0, 13, 16);
    QImage before = Render(field, 1);
    EXPECT_PIXEL(before, 182, 19, QColor(Qt::white), 0);

    field->setSecureTextEntry(true);
    EXPECT_TRUE(field->secureTextEntry());
    EXPECT_EQ(field->text(), QStringLiteral("hunter2"));
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(static_cast<TWSecureTextFieldCell *>(field->cell())->lockIconRect(QRectF(0, 0, 200, 30)),
              lockArea);
    QImage secure = Render(field, 1);
    qttest::Keep(secure, "field-secure");
    EXPECT_PIXEL(secure, 182, 19, QColor(0x7a, 0x7a, 0x7a), 20) << "the lock's body";
    // The shown text is dots, not the secret: the text area differs from before.
    EXPECT_NE(secure.copy(10, 0, 100, 30), before.copy(10, 0, 100, 30));
    // Secure text rect: 11 in from each side, then 24 narrower.
    EXPECT_DOUBLE_EQ(field->cell()->editingRect(QRectF(0, 0, 200, 30)).width(), 200 - 22 - 24);

    field->setSecureTextEntry(false);
    EXPECT_FALSE(field->secureTextEntry());
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(field->text(), QStringLiteral("hunter2"));
    EXPECT_PIXEL(Render(field, 1), 182, 19, QColor(Qt::white), 0);
}

TEST(TextField, FocusSwitchesTheBottomStrokeAndSignals)
{
    FieldWindow w;
    TWTextField *field = w.field;
    field->setDrawingAttributes(ProbeAttributes(true));
    QSignalSpy became(field, &TWTextField::TWTextFieldDidBecomeFirstResponderNotification);
    QSignalSpy resigned(field, &TWTextField::TWTextFieldDidResignFirstResponderNotification);
    EXPECT_PIXEL(Render(field, 1), 100, 29, kBottom, 0);
    w.Focus();
    EXPECT_TRUE(field->isFocused());
    EXPECT_EQ(became.count(), 1);
    EXPECT_EQ(became.first().first().value<TWTextField *>(), field);
    EXPECT_PIXEL(Render(field, 1), 100, 29, kFocused, 0) << "focused bottom stroke";
    field->clearFocus();
    EXPECT_TRUE(qttest::WaitFor([&] { return resigned.count() == 1; }));
    EXPECT_FALSE(field->isFocused());
    EXPECT_PIXEL(Render(field, 1), 100, 29, kBottom, 0) << "normal bottom stroke again";
}

TEST(TextField, FocusRingNeedsEditingAndTheFieldsOwnRadius)
{
    FieldWindow w;
    TWTextField *field = w.field;
    field->setFocusRingColor(QColor(0, 255, 255));
    auto ringPixel = [&] { return qttest::Pixel(Render(field, 1), 100, 0); };
    const QColor unfocused = ringPixel();
    w.Focus();
    EXPECT_EQ(ringPixel(), unfocused) << "no radius in the field's own attributes: no ring";
    field->setDrawingAttributes(ProbeAttributes());
    const QColor ring = ringPixel();
    EXPECT_GT(ring.green(), 60) << qttest::Describe(ring);
    field->clearFocus();
    EXPECT_TRUE(qttest::WaitFor([&] { return !field->hasFocus(); }));
    EXPECT_EQ(ringPixel().green(), 0);
}

TEST(TextField, SpinnerAtTheRightEnd)
{
    std::unique_ptr<TWTextField> field(TWTextField::textFieldWithStyle(2));
    field->resize(200, 30);
    EXPECT_EQ(field->spinner(), nullptr);
    field->showSpinner();
    ASSERT_NE(field->spinner(), nullptr);
    EXPECT_EQ(field->spinner()->geometry(), QRect(180, 10, 10, 10)) << "20 points from the right edge";
    EXPECT_FALSE(field->spinner()->isHidden());
    field->hideSpinner();
    EXPECT_TRUE(field->spinner()->isHidden());
    field->setAccessoryOffset(15);
    field->showSpinner();
    EXPECT_EQ(field->spinner()->geometry(), QRect(165, 10, 10, 10));
    field->hideSpinner();
}

namespace {
// Pixels of one colour (within a few levels) in a render.
int CountNear(const QImage &image, const QColor &color, int tolerance = 30)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qttest::Near(qttest::Pixel(image, x, y), color, tolerance)) ++n;
    return n;
}
} // namespace

// The insertion point takes the cursor colour; the placeholder its own font.
TEST(TextField, CursorColourAndPlaceholderFont)
{
    FieldWindow w;
    TWTextField *field = w.field;
    QPalette palette = field->palette();
    palette.setColor(QPalette::Text, Qt::black);
    field->setPalette(palette);
    field->setText(QStringLiteral("12"));
    const QColor orange(255, 128, 0);
    field->setCursorColor(orange);
    w.Focus();
    // The blink may be in its off phase: one of a few renders shows it.
    EXPECT_TRUE(qttest::WaitFor([&] { return CountNear(Render(field, 1), orange) >= 10; }))
        << "no insertion point in the cursor colour";

    // An empty field shows its placeholder in the attributes' font: a 24-px
    // placeholder stands taller than a 10-px field font would.
    field->setText(QString());
    field->clearFocus();
    field->setFont(TWFontWithName(QStringLiteral("HelveticaNeue"), 10));
    const QColor grey(0, 120, 0);
    auto inkHeight = [&](double pixels) {
        QVariantMap attributes;
        attributes[kTWForegroundColorAttributeName] = grey;
        if (pixels > 0)
            attributes[kTWFontAttributeName] = TWFontWithName(QStringLiteral("HelveticaNeue"), pixels);
        field->setPlaceholderTextAttributes(attributes);
        field->setPlaceholder(QStringLiteral("Code"));
        const QImage image = Render(field, 1);
        int top = image.height(), bottom = -1;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qttest::Near(qttest::Pixel(image, x, y), grey, 40)) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        return bottom - top + 1;
    };
    const int plain = inkHeight(0), large = inkHeight(24);
    EXPECT_GT(plain, 0) << "no placeholder";
    EXPECT_GE(large, plain * 3 / 2) << "the placeholder in 24 px against the field's 10 px";
}
