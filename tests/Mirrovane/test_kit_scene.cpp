// The kit scene (tests/Mirrovane/kit_scene.h) rendered over the tray's own
// background, in both themes at device pixel ratios 1 and 2: the selected
// row's tint, the contrast of texts and icons, and whether every text fits
// its frame at 96 dpi.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QStyle>
#include <QTest>

#include "Mirrovane/kit_scene.h"
#include "Mirrovane/scene_checks.h"
#include "apple-common/TWTextField.h"
#include "qt-test/qt_test_support.h"

using scenecheck::Contrast;
using scenecheck::DeviceRect;
using scenecheck::InkIn;

namespace {

struct ThemeCase {
    bool dark;
    double ratio;
    QColor tray;     // the tray's background
    QColor selected; // black (light) or white (dark) at alpha 0.1 over it
};
const ThemeCase kThemes[] = {
    {false, 1, QColor(236, 236, 236), QColor(212, 212, 212)},
    {false, 2, QColor(236, 236, 236), QColor(212, 212, 212)},
    {true, 1, QColor(64, 64, 64), QColor(83, 83, 83)},
    {true, 2, QColor(64, 64, 64), QColor(83, 83, 83)},
};

std::string Name(const ThemeCase &t)
{
    return std::string(t.dark ? "dark" : "light") + " x" + std::to_string((int)t.ratio);
}

class KitScene : public ::testing::Test {
  protected:
    void TearDown() override { kitscene::SetDark(false); }
};

TEST_F(KitScene, SelectedRowsAreALightShadeWithReadableText)
{
    for (const ThemeCase &t : kThemes) {
        kitscene::SetDark(t.dark);
        kitscene::Scene scene;
        const QImage image = qttest::Render(scene.background.get(), t.ratio);
        qttest::Keep(image, ("kit-scene-" + std::string(t.dark ? "dark" : "light") + "-" +
                             std::to_string((int)t.ratio) + "x")
                                .c_str());
        // The tray's own background between the rows, then each checked row.
        const QRect heading = DeviceRect(scene.sourcesHeading.get(), scene.background.get(), t.ratio);
        EXPECT_PIXEL(image, heading.right() - 4, heading.center().y(), t.tray, 2) << Name(t);
        for (auto *row : {scene.display.get(), scene.connected.get(), scene.audioFailed.get()}) {
            const QRect r = DeviceRect(row, scene.background.get(), t.ratio);
            // Right of the label, left of the audio button.
            const QPoint at(r.left() + (int)(200 * t.ratio), r.top() + (int)(3 * t.ratio));
            EXPECT_PIXEL(image, at.x(), at.y(), t.selected, 4)
                << Name(t) << " " << row->label()->text().toStdString();
            const QColor tint = qttest::Pixel(image, at.x(), at.y());
            const QRect text = DeviceRect(row->label(), scene.background.get(), t.ratio);
            EXPECT_GE(InkIn(image, text, tint, 4.5).best, 4.5)
                << Name(t) << " " << row->label()->text().toStdString();
        }
    }
}

// Every label of the rows, headings, panel and settings reaches 4.5:1 against
// what lies around it; every icon has ink of 3:1 against it.
TEST_F(KitScene, TextsAndIconsStandOutInBothThemes)
{
    for (const ThemeCase &t : kThemes) {
        kitscene::SetDark(t.dark);
        kitscene::Scene scene;
        QWidget *root = scene.background.get();
        scene.settings->setFrame(QRectF(0, 0, 260, 120));
        scene.settings->setParent(root);
        scene.settings->move(0, 0);
        const QImage image = qttest::Render(root, t.ratio);
        auto backgroundOf = [&](QWidget *w) {
            // Just above the widget's top-left corner, inside its parent.
            const QRect r = DeviceRect(w, root, t.ratio);
            return qttest::Pixel(image, std::max(0, r.left() - 1), std::max(0, r.top() - 1));
        };
        std::vector<QWidget *> texts, icons;
        for (const TWTableViewCellRef &row : scene.rows) {
            if (row.get() == scene.display.get() || row.get() == scene.connected.get() ||
                row.get() == scene.audioFailed.get())
                continue; // checked: the selected-row case above
            if (auto *cell = dynamic_cast<MVStatusItemTableViewCell *>(row.get())) {
                texts.push_back(cell->label());
                if (MVAlpha(cell->iconView()) > 0) icons.push_back(cell->iconView());
            } else if (row->titleLabel()) {
                texts.push_back(row->titleLabel());
            }
        }
        texts.push_back(scene.panel->detailLabel());
        texts.push_back(scene.settings->txtAudio());
        texts.push_back(scene.settings->txtUnderscan());
        texts.push_back(scene.settings->header()->titleLabel());
        icons.push_back(scene.pinLink->iconImageView());
        icons.push_back(scene.pinLink->btnConnect());
        for (QWidget *w :
             {(QWidget *)scene.panel->chkShowCursor(), (QWidget *)scene.panel->chkHideNotifications(),
              (QWidget *)scene.panel->chkMirrorRect(), (QWidget *)scene.panel->btnCancel(),
              (QWidget *)scene.settings->vDownImageView(), (QWidget *)scene.settings->vUpImageView()})
            icons.push_back(w);
        for (QWidget *w : texts) {
            const QColor around = backgroundOf(w);
            const auto *label = qobject_cast<QLabel *>(w);
            EXPECT_GE(InkIn(image, DeviceRect(w, root, t.ratio), around, 4.5).best, 4.5)
                << Name(t) << " text " << (label ? label->text().toStdString() : std::string());
        }
        for (QWidget *w : icons) {
            const QColor around = backgroundOf(w);
            // A few strokes' worth of device pixels.
            EXPECT_GE(InkIn(image, DeviceRect(w, root, t.ratio), around, 3).reaching,
                      (int)(12 * t.ratio * t.ratio))
                << Name(t) << " icon " << w->metaObject()->className() << " at "
                << w->mapTo(root, QPoint()).x() << "," << w->mapTo(root, QPoint()).y() << " around "
                << qttest::Describe(around);
        }
        // The settings submenu's own background under its texts.
        const QColor menuFill = scene.submenu->controller()->backgroundView()->layerBackgroundColor();
        EXPECT_GE(
            Contrast(TWStatusAppearance::sharedAppearance()->cellTextColorIsHighlighted(false), menuFill),
            4.5)
            << Name(t) << " menu text on " << qttest::Describe(menuFill);
        // The Pin Link field follows the theme: no bright box on a dark tray.
        TWTextField *field = scene.pinLink->textField();
        const QRect f = DeviceRect(field, root, t.ratio);
        const QColor fill = qttest::Pixel(image, f.center().x(), f.top() + (int)(4 * t.ratio));
        EXPECT_LT(Contrast(fill, t.tray), t.dark ? 3.0 : 21.0)
            << Name(t) << " field " << qttest::Describe(fill);
    }
}

// At 96 dpi every label, menu item and field of the scene shows its text
// inside its frame, or elided with "…" where the label elides.
TEST_F(KitScene, EveryTextFitsItsFrame)
{
    kitscene::Scene scene;
    scene.settings->setFrame(QRectF(0, 0, 260, 120));
    TWContextMenu menu;
    for (const char *title :
         {"Built-in Display", "Extended Desktop", "Analog Stereo Input (Monitor of Mirrovane)"}) {
        auto item = std::make_shared<TWTableViewCell>(kTWTableViewCellStyleMenuItem);
        item->setTitle(QString::fromUtf8(title));
        item->setCellState(title[0] == 'E' ? 1 : 0);
        item->setFrame(QRectF(0, 0, 220, 26));
        menu.addItem(item);
    }
    std::vector<QWidget *> roots{scene.background.get(), scene.settings.get()};
    for (const TWTableViewCellRef &item : menu.items())
        roots.push_back(item.get());
    int checked = 0;
    for (QWidget *root : roots) {
        QList<QWidget *> all = root->findChildren<QWidget *>();
        all.prepend(root);
        for (QWidget *w : all) {
            QString text;
            QFont font = w->font();
            QSizeF frame = w->size();
            bool elides = false;
            if (auto *title = qobject_cast<TWCellTitleLabel *>(w)) {
                text = title->text();
                elides = !title->wraps();
            } else if (auto *label = qobject_cast<QLabel *>(w)) {
                if (label->pixmap().isNull()) text = label->text();
            } else if (auto *field = qobject_cast<TWTextField *>(w)) {
                text = field->text().isEmpty() ? field->placeholder() : field->text();
                const QVariant placeholderFont =
                    field->placeholderTextAttributes().value(QLatin1String(kTWFontAttributeName));
                if (field->text().isEmpty() && placeholderFont.isValid())
                    font = placeholderFont.value<QFont>();
                const QMargins m = field->textMargins();
                frame = QSizeF(field->width() - m.left() - m.right() - 4, field->height());
            }
            if (text.isEmpty() || !w->isVisibleTo(root)) continue;
            ++checked;
            const scenecheck::Fit fit = scenecheck::TextFits(text, font, frame, elides);
            EXPECT_TRUE(fit.fits) << '"' << text.toStdString() << "\" (" << w->metaObject()->className()
                                  << "): " << fit.why;
            // And the text, where its alignment puts it, lies inside the
            // parent (a frame may be larger than what holds it).
            auto *label = qobject_cast<QLabel *>(w);
            if (label && w != root && w->parentWidget() &&
                !qobject_cast<MVScrollingLabel *>(w->parentWidget())) {
                const QFontMetricsF metrics(font);
                const QSize size(
                    (int)std::ceil(std::min<double>(metrics.horizontalAdvance(text), frame.width())),
                    (int)std::ceil(metrics.height()));
                const QRect inLabel =
                    QStyle::alignedRect(Qt::LeftToRight, label->alignment(), size, label->contentsRect());
                const QRect inParent = inLabel.translated(label->pos());
                EXPECT_TRUE(w->parentWidget()->rect().contains(inParent))
                    << '"' << text.toStdString() << "\" leaves its parent: " << inParent.x() << ","
                    << inParent.y() << " " << inParent.width() << "x" << inParent.height() << " in "
                    << w->parentWidget()->width() << "x" << w->parentWidget()->height();
            }
        }
    }
    EXPECT_GT(checked, 20);
}

} // namespace
