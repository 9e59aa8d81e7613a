#include "Mirrovane/MVAdvancedDeviceCell.h"

#include <QCoreApplication>
#include <QPixmap>

#include <cmath>

#include "Mirrovane/MVSliders.h"
#include "Mirrovane/MVUITheme.h"
#include "apple-common/TWStatusAppearance.h"

namespace {
// The kit cell's autoresizing mask and frame properties on its children.
constexpr char kMaskProperty[] = "twAutoresizingMask";
constexpr char kFrameProperty[] = "twFrame";
constexpr unsigned kKeepLeftTop = 4 | 8;  // flexible right and bottom margins
constexpr unsigned kKeepRightTop = 1 | 8; // flexible left and bottom margins
constexpr unsigned kWidthTop = 2 | 8;     // flexible width and bottom margin

QString Tr(const char *text)
{
    return QCoreApplication::translate("Mirrovane", text);
}

QColor TextColour()
{
    return TWStatusAppearance::sharedAppearance()->cellTextColorIsHighlighted(false);
}

void SetImage(QLabel *view, const QImage &image)
{
    view->setPixmap(QPixmap::fromImage(image));
}
} // namespace

MVAdvancedDeviceCell::MVAdvancedDeviceCell(void *device, QWidget *parent)
    : TWTableViewCell(kTWTableViewCellStyleMenuItem, parent)
{
    setShowsHighlight(false);
    setItemHeight(70);
    setTagPointer(device);
    const double W = bounds().width();

    header_ = new TWTableViewCell(kTWTableViewCellStyleSection, this);
    header_->setTitle(Tr("DEVICE SETTINGS"));
    Place(header_, QRectF(0, 0, W, 50), kWidthTop);
    header_->show();

    audioSliderView_ = new QWidget(this);
    Place(audioSliderView_, QRectF(std::trunc(W - 150), 40, 140, 24), kKeepRightTop);
    // Inside the group, y up from its bottom edge (24 high).
    vDownImageView_ = new QLabel(audioSliderView_);
    vDownImageView_->setGeometry(0, 24 - 5 - 18, 18, 18);
    vDownImageView_->setScaledContents(true);
    SetImage(vDownImageView_, MVUITheme::volumeDownIcon());
    audioSlider_ = new MVAudioSlider(audioSliderView_);
    audioSlider_->setGeometry(14, 0, 100, 24);
    audioSlider_->setRange(0, 30);
    vUpImageView_ = new QLabel(audioSliderView_);
    vUpImageView_->setGeometry(115, 24 - 5 - 18, 18, 18);
    vUpImageView_->setScaledContents(true);
    SetImage(vUpImageView_, MVUITheme::volumeUpIcon());

    txtAudio_ = MakeLabel(Tr("Device Audio:"), 12, Qt::AlignRight | Qt::AlignVCenter);
    Place(txtAudio_, QRectF(10, 40, 90, 24), kKeepLeftTop);

    setShowingUnderscanSlider(true);
}

MVAdvancedDeviceCell::~MVAdvancedDeviceCell() = default;

QLabel *MVAdvancedDeviceCell::MakeLabel(const QString &text, double fontSize, Qt::Alignment alignment)
{
    auto *label = new TWCellTitleLabel(this);
    label->setText(text);
    label->setFont(MVUITheme::statusFontWithSize(fontSize));
    label->setAlignment(alignment);
    label->setAttribute(Qt::WA_TranslucentBackground);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TextColour());
    label->setPalette(palette);
    label->show();
    return label;
}

void MVAdvancedDeviceCell::Place(QWidget *view, const QRectF &frame, unsigned mask)
{
    view->setProperty(kFrameProperty, frame);
    view->setProperty(kMaskProperty, mask);
    view->setGeometry(frame.toRect());
    view->show();
}

void MVAdvancedDeviceCell::setShowingUnderscanSlider(bool show)
{
    if (show == showingUnderscanSlider_) return;
    showingUnderscanSlider_ = show;
    if (show) {
        const double W = bounds().width();
        txtUnderscan_ = MakeLabel(Tr("Underscan:"), 12, Qt::AlignRight | Qt::AlignVCenter);
        Place(txtUnderscan_, QRectF(10, 76, 90, 24), kKeepLeftTop);
        underscanSlider_ = new MVUnderscanSlider(this);
        underscanSlider_->setNumberOfTickMarks(20);
        underscanSlider_->setRange(0, 0.2);
        const QRectF slider(std::trunc(W - 150), 76, 135, 24);
        Place(underscanSlider_, slider, kKeepRightTop);
        // Text at the top of the frame, as a label draws it: the frames reach
        // past the cell's bottom edge.
        txtUS1_ = MakeLabel(Tr("0%"), 11, Qt::AlignHCenter | Qt::AlignTop);
        Place(txtUS1_, QRectF(slider.left() + 1, slider.top() + 27, 30, 24), kKeepRightTop);
        txtUS2_ = MakeLabel(Tr("20%"), 11, Qt::AlignHCenter | Qt::AlignTop);
        Place(txtUS2_, QRectF(slider.right() - 24, slider.top() + 27, 36, 24), kKeepRightTop);
        setItemHeight(120);
    } else if (underscanSlider_ != nullptr) {
        setItemHeight(70);
        for (QWidget *view : {static_cast<QWidget *>(txtUnderscan_), static_cast<QWidget *>(underscanSlider_),
                              static_cast<QWidget *>(txtUS1_), static_cast<QWidget *>(txtUS2_)})
            delete view;
        txtUnderscan_ = nullptr;
        underscanSlider_ = nullptr;
        txtUS1_ = nullptr;
        txtUS2_ = nullptr;
    }
}

void MVAdvancedDeviceCell::updateThemeInterface()
{
    TWTableViewCell::updateThemeInterface();
    for (QLabel *label : {txtAudio_, txtUnderscan_, txtUS1_, txtUS2_}) {
        if (label == nullptr) continue;
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, TextColour());
        label->setPalette(palette);
    }
    SetImage(vDownImageView_, MVUITheme::volumeDownIcon());
    SetImage(vUpImageView_, MVUITheme::volumeUpIcon());
}
