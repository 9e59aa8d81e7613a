#include "apple-common/TWStatusItemView.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <cmath>

#include "apple-common/TWStatusAppearance.h"

TWStatusItemImage TWStatusItemChooseImage(bool highlighted, bool useAlternateImage, bool paused,
                                          bool darkPanel)
{
    TWStatusItemImage image = useAlternateImage ? TWStatusItemImage::Alternate : TWStatusItemImage::Default;
    if (image != TWStatusItemImage::Alternate && darkPanel) image = TWStatusItemImage::Highlight;
    if (highlighted) image = TWStatusItemImage::Highlight;
    if (paused) image = highlighted ? TWStatusItemImage::AlternatePause : TWStatusItemImage::Paused;
    return image;
}

TWStatusItemView::TWStatusItemView(QSystemTrayIcon *statusItem, QObject *parent)
    : QObject(parent), statusItem_(statusItem)
{
    if (statusItem_) {
        connect(statusItem_, &QSystemTrayIcon::activated, this, &TWStatusItemView::Activated);
    }
    connect(TWStatusAppearance::sharedAppearance(),
            &TWStatusAppearance::TWStatusAppearanceDidChangeNotification, this, &TWStatusItemView::display);
}

TWStatusItemView::~TWStatusItemView() = default;

void TWStatusItemView::setIsHighlighted(bool value)
{
    if (value == isHighlighted_) return;
    isHighlighted_ = value;
    display();
}

void TWStatusItemView::setUseAlternateImage(bool value)
{
    if (value == useAlternateImage_) return;
    useAlternateImage_ = value;
    display();
}

void TWStatusItemView::setIsPaused(bool value)
{
    if (value == isPaused_) return;
    isPaused_ = value;
    display();
}

void TWStatusItemView::setDefaultImage(const QImage &image)
{
    defaultImage_ = image;
    display();
}
void TWStatusItemView::setHighlightImage(const QImage &image)
{
    highlightImage_ = image;
    display();
}
void TWStatusItemView::setAlternateImage(const QImage &image)
{
    alternateImage_ = image;
    display();
}
void TWStatusItemView::setPausedImage(const QImage &image)
{
    pausedImage_ = image;
    display();
}
void TWStatusItemView::setAlternatePauseImage(const QImage &image)
{
    alternatePauseImage_ = image;
    display();
}

bool TWStatusItemView::darkPanel() const
{
    if (darkOverride_) return *darkOverride_;
    return TWStatusAppearance::sharedAppearance()->isDarkThemeActive();
}

TWStatusItemImage TWStatusItemView::chosenImage() const
{
    return TWStatusItemChooseImage(isHighlighted_, useAlternateImage_, isPaused_, darkPanel());
}

void TWStatusItemView::Activated(QSystemTrayIcon::ActivationReason reason)
{
    lastClick_ = QCursor::pos();
    haveClick_ = true;
    const QRectF now = frame();
    if (now != lastFrame_) {
        lastFrame_ = now;
        Q_EMIT statusItemViewFrameDidChange();
    }
    if (reason == QSystemTrayIcon::Trigger)
        mouseDown(false);
    else if (reason == QSystemTrayIcon::MiddleClick)
        mouseDown(true);
}

void TWStatusItemView::mouseDown(bool alternate)
{
    if (alternate) {
        if (alternateAction_ && alternateTarget_) alternateAction_(this);
        return;
    }
    setIsHighlighted(!isHighlighted_);
    if (action_ && target_) action_(this);
}

QSizeF TWStatusItemView::bounds() const
{
    const QRect geometry = statusItem_ ? statusItem_->geometry() : QRect();
    if (geometry.isValid() && !geometry.isEmpty()) return geometry.size();
    return QSizeF(22, 22);
}

QRectF TWStatusItemView::frame() const
{
    const QRect geometry = statusItem_ ? statusItem_->geometry() : QRect();
    if (geometry.isValid() && !geometry.isEmpty()) return QRectF(geometry);
    if (!haveClick_) return QRectF();
    // No icon geometry: a bar-high rect centred on the pointer at the click.
    const QSizeF size = bounds();
    return QRectF(lastClick_.x() - size.width() / 2, lastClick_.y() - size.height() / 2, size.width(),
                  size.height());
}

QImage TWStatusItemView::drawRect(QSizeF size, double scale) const
{
    if (scale <= 0) scale = 1;
    QImage canvas(QSize((int)std::ceil(size.width() * scale), (int)std::ceil(size.height() * scale)),
                  QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(scale);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    if (isHighlighted_)
        painter.fillRect(QRectF(QPointF(0, 0), size), QApplication::palette().color(QPalette::Highlight));
    QImage image;
    switch (chosenImage()) {
    case TWStatusItemImage::Default:
        image = defaultImage_;
        break;
    case TWStatusItemImage::Highlight:
        image = highlightImage_;
        break;
    case TWStatusItemImage::Alternate:
        image = alternateImage_;
        break;
    case TWStatusItemImage::Paused:
        image = pausedImage_;
        break;
    case TWStatusItemImage::AlternatePause:
        image = alternatePauseImage_;
        break;
    }
    if (!image.isNull()) {
        // y-up in the design: the offset from the bottom equals the one from
        // the top for a centred image.
        const float x = std::round(((float)size.width() - 16.0f) / 2.0f);
        const float y = std::round(((float)size.height() - 16.0f) / 2.0f);
        painter.drawImage(QRectF(x, y, 16, 16), image);
    }
    painter.end();
    return canvas;
}

void TWStatusItemView::display()
{
    if (!statusItem_) return;
    const QSizeF size = bounds();
    QIcon icon;
    for (double scale : {1.0, 2.0})
        icon.addPixmap(QPixmap::fromImage(drawRect(size, scale)));
    statusItem_->setIcon(icon);
}
