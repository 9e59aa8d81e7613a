#include "Mirrovane/MVAdWindowController.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "twfoundation/logger/TWLog.h"

namespace {

const char *const kTag = "APP_DEL";
constexpr float kMaximumScreenShare = 0.666f;
constexpr int kImageBottomSpace = 5;

} // namespace

MVAdWindowController::MVAdWindowController(QObject *parent) : QObject(parent), window_(std::make_unique<QWidget>())
{
    window_->setObjectName(QStringLiteral("MVAdWindow"));
    window_->setWindowFlag(Qt::Dialog);
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    window_->installEventFilter(this);

    windowView_ = new QWidget(window_.get());
    auto *outer = new QVBoxLayout(window_.get());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(windowView_);
    auto *layout = new QVBoxLayout(windowView_);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(kImageBottomSpace);

    backgroundImageView_ = new QLabel(windowView_);
    backgroundImageView_->setObjectName(QStringLiteral("MVAdImage"));
    backgroundImageView_->setAlignment(Qt::AlignCenter);
    backgroundImageView_->setCursor(Qt::PointingHandCursor);
    backgroundImageView_->installEventFilter(this);
    layout->addWidget(backgroundImageView_, 0, Qt::AlignHCenter);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(12, 4, 12, 0);
    dontShowButton_ = new QCheckBox(QStringLiteral("Don't show this again"), windowView_);
    buyButton_ = new QPushButton(QStringLiteral("Learn More"), windowView_);
    row->addWidget(dontShowButton_);
    row->addStretch(1);
    row->addWidget(buyButton_);
    layout->addLayout(row);
    connect(buyButton_, &QPushButton::clicked, this, &MVAdWindowController::buyPressed);
    connect(dontShowButton_, &QCheckBox::clicked, this, &MVAdWindowController::dontShowPressed);
}

MVAdWindowController::~MVAdWindowController()
{
    if (window_) window_->removeEventFilter(this);
}

QSize MVAdWindowController::fittedImageSize(QSize pixels, int screenWidth)
{
    if (pixels.width() <= 0 || pixels.height() <= 0 || screenWidth <= 0) return QSize();
    // The first width, counting down, whose share of the screen is within the
    // limit (compared in single precision, as the share is).
    int width = std::min(pixels.width(), int(std::floor(double(screenWidth) * kMaximumScreenShare)) + 1);
    while (width > 1 && float(width) / float(screenWidth) > kMaximumScreenShare) width--;
    const double scale = double(width) / double(pixels.width());
    const int height = std::max(1, int(std::lround(double(pixels.height()) * scale)));
    return QSize(width, height);
}

void MVAdWindowController::windowDidLoad()
{
    window_->setWindowTitle(titleString_); // a window title is plain text
    if (windowHeight_ > 0 && windowWidth_ > 0) {
        setWindowHeight(windowHeight_, windowWidth_);
    } else if (!backgroundImage_.isNull()) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        const QSize fitted = fittedImageSize(backgroundImage_.size(), screen ? screen->geometry().width() : 0);
        if (fitted.isValid()) setWindowHeight(fitted.height(), fitted.width());
    }
    inTrackingArea_ = false;
}

void MVAdWindowController::setWindowHeight(int height, int width)
{
    windowHeight_ = height;
    windowWidth_ = width;
    if (height <= 0 || width <= 0) return;
    backgroundImageView_->setFixedSize(width, height);
    if (!backgroundImage_.isNull())
        backgroundImageView_->setPixmap(QPixmap::fromImage(
            backgroundImage_.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    windowView_->updateGeometry();
    window_->adjustSize();
}

void MVAdWindowController::setAdvertismentImage(const QImage &image)
{
    if (image.isNull()) return;
    backgroundImage_ = image;
    if (windowHeight_ > 0 && windowWidth_ > 0) setWindowHeight(windowHeight_, windowWidth_);
}

void MVAdWindowController::setAdvertismentTitle(const QString &title)
{
    if (!title.isNull()) titleString_ = title;
}

bool MVAdWindowController::windowShouldClose()
{
    if (!closingAfterClick_ && !imageURLString_.isEmpty() && dontShowButton_->isChecked() && appDelegate_)
        appDelegate_->InAppAdControllerIgnoreAd(imageURLString_);
    closingAfterClick_ = false;
    return true;
}

void MVAdWindowController::mouseEntered() { inTrackingArea_ = true; }

void MVAdWindowController::mouseExited() { inTrackingArea_ = false; }

void MVAdWindowController::mouseDown()
{
    if (!inTrackingArea_ || actionURLString_.isEmpty()) return;
    openActionAddress();
    if (!imageURLString_.isEmpty() && dontShowButton_->isChecked() && appDelegate_)
        appDelegate_->InAppAdControllerIgnoreAd(imageURLString_);
    // Declined above already: the close below must not decline again.
    closingAfterClick_ = true;
    window_->close();
    closingAfterClick_ = false;
}

void MVAdWindowController::buyPressed()
{
    if (!actionURLString_.isEmpty()) openActionAddress();
}

void MVAdWindowController::dontShowPressed() {}

void MVAdWindowController::openActionAddress()
{
    const QUrl url(actionURLString_, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        TW_LOGW(kTag, "Announcement action address refused: not an https address");
        return;
    }
    QDesktopServices::openUrl(url);
}

bool MVAdWindowController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window_.get() && event->type() == QEvent::Close) {
        if (!windowShouldClose()) event->ignore();
        if (inTrackingArea_) mouseExited();
    } else if (watched == backgroundImageView_) {
        switch (event->type()) {
        case QEvent::Enter: mouseEntered(); break;
        case QEvent::Leave: mouseExited(); break;
        case QEvent::MouseButtonPress:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
                // Inside the image (the view may be larger while no size is set).
                const QPoint at = static_cast<QMouseEvent *>(event)->position().toPoint();
                if (QRect(0, 0, windowWidth_, windowHeight_).contains(at)) {
                    if (!inTrackingArea_) mouseEntered();
                    mouseDown();
                }
                return true;
            }
            break;
        default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}
