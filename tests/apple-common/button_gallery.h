// A gallery of kit buttons for render tests: for each theme a segmented group
// (positions 0, 1, 2), a single button (3) and one at position 5, then the four
// drop-down arrow styles; light theme on top, dark below.
#pragma once

#include <QWidget>

#include "apple-common/TWButton.h"
#include "apple-common/TWStatusAppearance.h"

namespace gallery {

constexpr int kWidth = 440, kHeight = 150;
constexpr int kButtonWidth = 80, kButtonHeight = 24;

inline QWidget *MakeGallery()
{
    QWidget *window = new QWidget();
    window->setFixedSize(kWidth, kHeight);
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(200, 205, 210));
    window->setPalette(palette);
    for (int theme = 0; theme < 2; ++theme) {
        const bool dark = theme == 1;
        const int y = 10 + theme * 70;
        const int positions[5] = {0, 1, 2, 3, 5};
        const int xs[5] = {10, 10 + kButtonWidth, 10 + 2 * kButtonWidth, 260, 350};
        for (int i = 0; i < 5; ++i) {
            TWButton *button = new TWButton(QRect(xs[i], y, kButtonWidth, kButtonHeight), window);
            button->setHasBackground(true);
            button->setCachedPosition((uint64_t)positions[i]);
            button->setButtonAttributes(TWStatusAppearance::buttonDrawingAttributes(dark, false, false));
            button->setTextColor(dark ? Qt::white : QColor(64, 64, 64));
            button->setTitle(QStringLiteral("Pos %1").arg(positions[i]));
        }
        for (int style = 0; style < 4; ++style) {
            TWButton *button = new TWButton(QRect(10 + style * 100, y + 34, 90, kButtonHeight), window);
            button->setHasBackground(true);
            button->setButtonAttributes(TWStatusAppearance::buttonDrawingAttributes(dark, false, false));
            button->setDropDownStyle(style);
            button->setDropDownColor(TWStatusAppearance::buttonDropDownColor(dark, false));
            button->setDropDownHighlightColor(TWStatusAppearance::buttonDropDownColor(dark, true));
            button->setShowDropDownArrow(true);
        }
    }
    return window;
}

} // namespace gallery
