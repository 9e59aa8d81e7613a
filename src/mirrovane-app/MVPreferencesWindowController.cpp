#include "mirrovane-app/MVPreferencesWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTableWidget>
#include <QToolBar>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "Drivers/MVDriverHelper.h"
#include "Mirrovane/MVSettingsManager.h"
#include "apple-common/TWView.h"
#include "apple-common/Mac/TWLocalizationAdditions.h"
#include "apple-common/geometry/TWGeometry.h"
#include "twfoundation/logger/TWLog.h"

#define PREF_LOG(level, ...) TW_LOG_AT(level, "PREFWIN", __VA_ARGS__)

namespace {
QString L(const char *text)
{
    return QCoreApplication::translate("Localizable", text);
}

constexpr int kSectionWidth = 480;
constexpr int kRowHeight = 50;

// The toolbar's pictures: a rounded square with the section's initial, grey
// when plain and blue when selected.
QIcon SectionIcon(const QString &glyph, bool selected)
{
    QImage image(QSize(48, 48), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2.0);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(selected ? QColor(0x1f, 0x74, 0xe8) : QColor(0x80, 0x80, 0x86));
    p.drawRoundedRect(QRectF(1, 1, 22, 22), 5, 5);
    QFont font;
    font.setPixelSize(13);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(1, 1, 22, 22), Qt::AlignCenter, glyph);
    p.end();
    return QIcon(QPixmap::fromImage(image));
}

QLabel *Label(const QString &text, QWidget *parent, QRect frame)
{
    auto *label = new QLabel(text, parent);
    label->setGeometry(frame);
    return label;
}

QCheckBox *Check(const QString &text, QWidget *parent, QRect frame)
{
    auto *box = new QCheckBox(text, parent);
    box->setGeometry(frame);
    return box;
}

QPushButton *Push(const QString &text, QWidget *parent, QRect frame)
{
    auto *button = new QPushButton(text, parent);
    button->setGeometry(frame);
    return button;
}

QSlider *QualitySlider(QWidget *parent, QRect frame)
{
    auto *slider = new QSlider(Qt::Horizontal, parent);
    slider->setRange(0, 3);
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(1);
    slider->setGeometry(frame);
    return slider;
}

std::vector<QLabel *> QualityLabels(QWidget *parent, int y)
{
    std::vector<QLabel *> labels;
    for (const char *text : {"Low", "Medium", "High", "Best"}) {
        auto *label = Label(L(text), parent, QRect(0, y, 60, 18));
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        labels.push_back(label);
    }
    return labels;
}

// Positions of the language codes and names are those of one table.
int PositionOfCode(const QString &code)
{
    const auto &table = MVPreferencesWindowController::supportedLanguages();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].first == code) return static_cast<int>(i);
    return -1;
}
} // namespace

QString MVRemoteStoreAddress()
{
    return MVUserDefaults::standardUserDefaults().objectForKey(QStringLiteral("PrefRemoteStoreURL")).toString();
}

// ---- MVConnectedRemoteTableViewCell ----

MVConnectedRemoteTableViewCell::MVConnectedRemoteTableViewCell(const QRect &frame, QWidget *parent) : QWidget(parent)
{
    setGeometry(frame);
    backgroundView_ = new TWView(QRect(QPoint(0, 0), frame.size()), this);
    backgroundView_->set_TWViewCustomDrawCallback([](QPainter *context, const QRectF &rect) {
        context->fillRect(rect, Qt::white);
        QColor line = QColor::fromRgbF(0.55f, 0.55f, 0.55f, 0.3f);
        context->setPen(QPen(line, 1.0));
        // y grows upward here: the line runs along the bottom edge.
        context->drawLine(QPointF(0, 0.5), QPointF(rect.width(), 0.5));
    });

    subtitleLabel_ = new QLabel(this);
    titleLabel_ = new QLabel(this);
    for (QLabel *label : {subtitleLabel_, titleLabel_}) {
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        label->setAutoFillBackground(false);
    }
    QFont subtitleFont;
    subtitleFont.setPixelSize(13);
    subtitleLabel_->setFont(subtitleFont);
    subtitleLabel_->setStyleSheet(QStringLiteral("color: #555555; background: transparent;"));
    QFont titleFont;
    titleFont.setPixelSize(12);
    titleFont.setBold(true);
    titleLabel_->setFont(titleFont);
    titleLabel_->setStyleSheet(QStringLiteral("color: black; background: transparent;"));

    btnRemove_ = new QPushButton(L("Remove"), this);
    QFont buttonFont;
    buttonFont.setPixelSize(12);
    btnRemove_->setFont(buttonFont);
    layoutRow();
}

void MVConnectedRemoteTableViewCell::layoutRow()
{
    const int W = width(), H = height();
    backgroundView_->setFrame(QRect(0, 0, W, H));
    // A 30-high rectangle placed from the top at H - 30, flipped, then moved
    // down 4 (subtitle) and up 18 (title), in y-up points.
    TWRect box = NSRectFlipMake(10, H - 30, W - 100, 30, TWRect{0, 0, double(W), double(H)});
    const double subtitleY = box.y - 4, titleY = box.y + 18;
    auto place = [H](QLabel *label, double x, double yUp, double w, double h) {
        label->setGeometry(QRect(int(x), int(std::lround(H - yUp - h)), int(w), int(h)));
    };
    place(subtitleLabel_, 10, subtitleY, W - 100, 30);
    place(titleLabel_, 10, titleY, W - 100, 30);
    const int buttonY = H - ((H - 24) / 2 + 24); // y-up, whole steps
    btnRemove_->setGeometry(QRect(W - 102, H - buttonY - 24, 90, 24));
}

void MVConnectedRemoteTableViewCell::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutRow();
}

// ---- MVPreferencesWindowController ----

const std::vector<std::pair<QString, QString>> &MVPreferencesWindowController::supportedLanguages()
{
    // Portuguese is "pt" (ISO 639-1, as the media server's language table).
    static const std::vector<std::pair<QString, QString>> table = {
        {"en", "English"}, {"fr", "Français"}, {"de", "Deutsch"}, {"ja", "日本語"},
        {"nl", "Nederlands (Vlaams)"}, {"it", "Italiano"}, {"es", "Español"}, {"da", "Dansk"},
        {"fi", "Suomi"}, {"nb", "Norsk bokmål"}, {"sv", "Svenska"}, {"ko", "한국어"},
        {"zh", "中文"}, {"ru", "Русский"}, {"pl", "Polish"}, {"pt", "Português"},
        {"id", "Indonesian"}, {"tr", "Türkçe"}, {"hu", "Magyar"}, {"uk", "українська мова"},
        {"el", "ελληνικά"}, {"ca", "Català"}, {"hi", "हिन्दी"}, {"th", "ไทย"},
        {"ms", "بهاس ملايو"}, {"cs", "čeština"}, {"sk", "Slovenčina"}, {"vi", "Tiếng Việt"},
        {"ro", "Română"}, {"hr", "Hrvatski Jezik"},
    };
    return table;
}

MVPreferencesWindowController::MVPreferencesWindowController(MVSettingsManager *settings, MVAppEngine *engine,
                                                             QWidget *parent)
    : QMainWindow(parent), settings_(settings), engine_(engine)
{
    setObjectName(QStringLiteral("MVPreferencesWindow"));
    buildSections();
    windowDidLoad();
}

MVPreferencesWindowController::~MVPreferencesWindowController() = default;

void MVPreferencesWindowController::buildSections()
{
    toolbar_ = new QToolBar(this);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu); // not customisable
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(24, 24));
    addToolBar(Qt::TopToolBarArea, toolbar_);
    auto addItem = [this](const char *title, const char *identifier, void (MVPreferencesWindowController::*action)()) {
        QAction *item = toolbar_->addAction(L(title));
        item->setObjectName(QString::fromLatin1(identifier));
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, action] { (this->*action)(); });
        return item;
    };
    tbiMirroring_ = addItem("Mirroring", "Mirroring", &MVPreferencesWindowController::btnMirroringSectionPress);
    tbiMirroring_->setData(QString(QChar(0x25AD))); // the pictures' glyphs
    tbiMedia_ = addItem("Media", "Media", &MVPreferencesWindowController::btnMediaSectionPress);
    tbiMedia_->setData(QString(QChar(0x25B6)));
    tbiRemote_ = addItem("Remote", "Remote", &MVPreferencesWindowController::btnRemoteSectionPress);
    tbiRemote_->setData(QStringLiteral("R"));
    tbiGeneral_ = addItem("General", "General", &MVPreferencesWindowController::btnGeneralSectionPress);
    tbiGeneral_->setData(QString(QChar(0x2699)));

    stack_ = new QStackedWidget(this);
    setCentralWidget(stack_);
    auto section = [this](const char *name, int height) {
        auto *view = new QWidget;
        view->setObjectName(QString::fromLatin1(name));
        view->setFixedSize(kSectionWidth, height);
        stack_->addWidget(view);
        return view;
    };

    // Mirroring.
    mirroringSection_ = section("mirroringSection", 250);
    Label(L("Mirroring Video Quality:"), mirroringSection_, QRect(20, 16, 440, 20));
    mirrVideoQualitySlider_ = QualitySlider(mirroringSection_, QRect(40, 40, 400, 28));
    mirrQltyLabels_ = QualityLabels(mirroringSection_, 70);
    Label(L("Frame Rate:"), mirroringSection_, QRect(20, 104, 440, 20));
    mirrFrameRateSlider_ = new QSlider(Qt::Horizontal, mirroringSection_);
    mirrFrameRateSlider_->setRange(10, 60);
    mirrFrameRateSlider_->setTickPosition(QSlider::TicksBelow);
    mirrFrameRateSlider_->setTickInterval(10);
    mirrFrameRateSlider_->setGeometry(QRect(40, 128, 340, 28));
    auto *fpsLabel = Label(QString(), mirroringSection_, QRect(390, 130, 70, 22));
    auto showFps = [fpsLabel](int fps) { fpsLabel->setText(L("%1 fps").arg(fps)); };
    connect(mirrFrameRateSlider_, &QSlider::valueChanged, fpsLabel, showFps);
    btnForce720p_ = Check(L("Force 720p"), mirroringSection_, QRect(20, 176, 440, 22));
    connect(mirrVideoQualitySlider_, &QSlider::valueChanged, this,
            [this] { if (!loading_) mirroringVideoQualityChanged(); });
    connect(mirrFrameRateSlider_, &QSlider::valueChanged, this,
            [this] { if (!loading_) mirroringFrameRateChanged(); });
    connect(btnForce720p_, &QCheckBox::clicked, this, [this] { btnForce720PPress(); });

    // Media.
    mediaSection_ = section("mediaSection", 230);
    Label(L("Media Video Quality:"), mediaSection_, QRect(20, 16, 440, 20));
    mediaQualitySlider_ = QualitySlider(mediaSection_, QRect(40, 40, 400, 28));
    mediaQltyLabels_ = QualityLabels(mediaSection_, 70);
    Label(L("Subtitles:"), mediaSection_, QRect(20, 110, 140, 24));
    btnSubtitles_ = new QComboBox(mediaSection_);
    btnSubtitles_->addItems({L("Off"), L("On"), L("Receiver Default")});
    btnSubtitles_->setGeometry(QRect(170, 108, 220, 26));
    Label(L("Subtitle Language:"), mediaSection_, QRect(20, 150, 140, 24));
    btnSubLanguage_ = new QComboBox(mediaSection_);
    btnSubLanguage_->setGeometry(QRect(170, 148, 220, 26));
    connect(mediaQualitySlider_, &QSlider::valueChanged, this, [this] { if (!loading_) mediaVideoQualityChanged(); });
    connect(btnSubtitles_, &QComboBox::activated, this, [this](int index) { subtitleStateChosen(index); });
    connect(btnSubLanguage_, &QComboBox::activated, this,
            [this](int index) { btnSubtitleLanguagePress(btnSubLanguage_->itemData(index).toInt()); });

    // Remote.
    remoteSection_ = section("remoteSection", 330);
    btnAllowRemote_ = Check(L("Allow remote control from the phone app"), remoteSection_, QRect(20, 14, 330, 22));
    btnRemoteLearnMore_ = Push(L("Learn More…"), remoteSection_, QRect(360, 12, 100, 26));
    pinlinkCodeTextField_ = Label(QString(), remoteSection_, QRect(20, 44, 440, 20));
    computerNameTextField_ = Label(QString(), remoteSection_, QRect(20, 66, 440, 20));
    computerNameTextField_->setTextFormat(Qt::PlainText);
    pinlinkCodeTextField_->setTextFormat(Qt::PlainText);
    Label(L("Paired Remotes:"), remoteSection_, QRect(20, 94, 440, 20));
    remotesTableView_ = new QTableWidget(0, 1, remoteSection_);
    remotesTableView_->setGeometry(QRect(20, 118, 440, 196));
    remotesTableView_->horizontalHeader()->setVisible(false);
    remotesTableView_->horizontalHeader()->setStretchLastSection(true);
    remotesTableView_->verticalHeader()->setVisible(false);
    remotesTableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    remotesTableView_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    remotesTableView_->setSelectionMode(QAbstractItemView::NoSelection);
    remotesTableView_->setShowGrid(false);
    remotesTableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(btnAllowRemote_, &QCheckBox::clicked, this, [this] { btnAllowRemotePress(); });
    connect(btnRemoteLearnMore_, &QPushButton::clicked, this, [this] { btnRemoteLearnMorePress(); });

    // General.
    generalSection_ = section("generalSection", 300);
    Label(L("Logging:"), generalSection_, QRect(20, 16, 140, 24));
    btnAdvancedLogging_ = new QComboBox(generalSection_);
    btnAdvancedLogging_->addItems({L("Verbose"), L("Debug"), L("Info")});
    btnAdvancedLogging_->setGeometry(QRect(170, 14, 160, 26));
    btnUseHardwareAcceleration_ = Check(L("Use hardware acceleration if available"), generalSection_, QRect(20, 52, 440, 22));
    btnUseLocalization_ = Check(L("Use the system's language"), generalSection_, QRect(20, 78, 440, 22));
    btnEnableStatsTracking_ = Check(L("Send anonymous usage statistics"), generalSection_, QRect(20, 104, 440, 22));
    statsLabel_ = Label(QString(), generalSection_, QRect(20, 132, 440, 60));
    statsLabel_->setTextFormat(Qt::PlainText);
    statsLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    statsLabel_->setWordWrap(true);
    Label(L("Audio Driver:"), generalSection_, QRect(20, 204, 440, 20));
    btnInstallDrivers_ = Push(L("Install Drivers"), generalSection_, QRect(20, 230, 140, 28));
    btnRemoveAudioDriver_ = Push(L("Remove Audio Driver"), generalSection_, QRect(170, 230, 150, 28));
    btnRemoveDrivers_ = Push(L("Remove All Drivers"), generalSection_, QRect(330, 230, 130, 28));
    connect(btnAdvancedLogging_, &QComboBox::activated, this, [this](int index) { logLevelChosen(index); });
    connect(btnUseHardwareAcceleration_, &QCheckBox::clicked, this, [this] { btnUseHardwareAccelerationPress(); });
    connect(btnUseLocalization_, &QCheckBox::clicked, this, [this] { btnUseLocalizationPress(); });
    connect(btnEnableStatsTracking_, &QCheckBox::clicked, this, [this] { btnEnableStatsTrackingPress(); });
    connect(btnInstallDrivers_, &QPushButton::clicked, this, [this] { btnInstallDriversPress(); });
    connect(btnRemoveAudioDriver_, &QPushButton::clicked, this, [this] { btnRemoveAudioDriverPress(); });
    connect(btnRemoveDrivers_, &QPushButton::clicked, this, [this] { btnRemoveDriversPress(); });

    // Audio: the loopback driver alone (no toolbar item of its own).
    audioSection_ = section("audioSection", 120);
    Label(L("The Mirrovane audio driver sends the system's sound to receivers."), audioSection_,
          QRect(20, 16, 440, 40))->setWordWrap(true);
    auto *audioRemove = Push(L("Remove Audio Driver"), audioSection_, QRect(20, 66, 160, 28));
    connect(audioRemove, &QPushButton::clicked, this, [this] { btnRemoveAudioDriverPress(); });

    toolbarImages_ = {{tbiMirroring_, QStringLiteral("Mirroring-Section")},
                      {tbiMedia_, QStringLiteral("Streaming-Section")},
                      {tbiRemote_, QStringLiteral("Remote-Section")},
                      {tbiGeneral_, QStringLiteral("General-Section")}};
}

void MVPreferencesWindowController::windowDidLoad()
{
    loading_ = true;
    setWindowTitle(L("Mirroring"));
    statsLabel_->clear();
    btnForce720p_->setChecked(settings_->force720p());
    mirrFrameRateSlider_->setValue(int(std::lround(settings_->mirroringFrameRate())));
    mirrVideoQualitySlider_->setValue(int(settings_->mirroringVideoQuality()));
    populateLanguges();
    mediaQualitySlider_->setValue(int(settings_->mediaVideoQuality()));
    const qint64 state = settings_->subtitleState();
    btnSubtitles_->setCurrentIndex(state >= 0 && state <= 2 ? int(state) : 2);
    const qint64 level = settings_->logLevel();
    btnAdvancedLogging_->setCurrentIndex(level == 100 ? 0 : level == 200 ? 1 : 2);
    btnUseHardwareAcceleration_->setChecked(settings_->useHardwareAcceleration());
    btnUseLocalization_->setChecked(settings_->useLocalization());
    btnEnableStatsTracking_->setChecked(settings_->enableStatsTracking());
    btnMirroringSectionPress();
    updatePairedRemotes();
    btnAllowRemote_->setChecked(engine_ && engine_->isRemoteEnabled());
    for (QWidget *view : {mirroringSection_, mediaSection_, remoteSection_, generalSection_, audioSection_})
        recursiveLocalization(view);
    recursiveLocalization(toolbar_);
    layoutQualitySlider(mirrVideoQualitySlider_, mirrQltyLabels_);
    layoutQualitySlider(mediaQualitySlider_, mediaQltyLabels_);
    loading_ = false;
}

void MVPreferencesWindowController::populateLanguges()
{
    const auto &table = supportedLanguages();
    std::vector<std::pair<QString, int>> names;
    for (size_t i = 0; i < table.size(); ++i) names.emplace_back(table[i].second, int(i));
    std::sort(names.begin(), names.end(), [](const auto &a, const auto &b) { return a.first.compare(b.first) < 0; });
    btnSubLanguage_->clear();
    for (const auto &[name, tag] : names) btnSubLanguage_->addItem(name, tag);

    QString code = settings_->subtitleLanguage();
    if (code == QLatin1String("pr")) { // stored by earlier versions
        code = QStringLiteral("pt");
        settings_->setSubtitleLanguage(code);
    } else if (PositionOfCode(code) < 0) {
        code = QStringLiteral("en");
        settings_->setSubtitleLanguage(code);
    }
    const int tag = std::max(0, PositionOfCode(code));
    btnSubLanguage_->setCurrentIndex(btnSubLanguage_->findData(tag));
}

void MVPreferencesWindowController::layoutQualitySlider(QSlider *slider, const std::vector<QLabel *> &labels)
{
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    const int handle = slider->style()->pixelMetric(QStyle::PM_SliderLength, &option, slider);
    const int span = slider->width() - handle;
    for (size_t i = 0; i < labels.size() && i < 4; ++i) {
        QLabel *label = labels[i];
        const int tickX = handle / 2 +
                          QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), int(i), span);
        const double measured = TWSizeWithFontConstrainedToHeight(label->text(), label->font(),
                                                                  float(label->height())).width();
        const int width = int(CGFloatDivisibleAlignCeil(measured + 4, 2));
        label->setGeometry(slider->x() + tickX - width / 2, label->y(), width, label->height());
    }
}

void MVPreferencesWindowController::showWindow()
{
    show();
    raise();
    activateWindow();
    setWindowTitle(L("Mirroring"));
}

void MVPreferencesWindowController::setPinlinkCode(const QString &code)
{
    if (code == pinlinkCode_ && !pinlinkCodeTextField_->text().isEmpty()) return;
    pinlinkCode_ = code;
    pinlinkCodeTextField_->setText(L("Pin Link Code®: ") + code);
}

void MVPreferencesWindowController::setComputerName(const QString &name)
{
    computerName_ = name;
    computerNameTextField_->setText(L("Computer Name: ") + name);
}

void MVPreferencesWindowController::btnMirroringSectionPress()
{
    setWindowTitle(L("Mirroring"));
    presentView(mirroringSection_);
}

void MVPreferencesWindowController::btnMediaSectionPress()
{
    setWindowTitle(L("Media Streaming"));
    presentView(mediaSection_);
}

void MVPreferencesWindowController::btnGeneralSectionPress()
{
    setWindowTitle(L("General"));
    presentView(generalSection_);
}

void MVPreferencesWindowController::btnRemoteSectionPress()
{
    setWindowTitle(L("Remote"));
    presentView(remoteSection_);
}

void MVPreferencesWindowController::btnAudioSectionPress()
{
    presentView(audioSection_);
}

QAction *MVPreferencesWindowController::itemForView(QWidget *view) const
{
    if (view == mirroringSection_) return tbiMirroring_;
    if (view == mediaSection_) return tbiMedia_;
    if (view == remoteSection_) return tbiRemote_;
    if (view == generalSection_) return tbiGeneral_;
    return nullptr;
}

QString MVPreferencesWindowController::toolbarImageName(QAction *item) const
{
    const QString plain = toolbarImages_.value(item);
    return item && item->isChecked() ? plain + QStringLiteral("-Blue") : plain;
}

void MVPreferencesWindowController::setupButtonImagesWithView(QWidget *view)
{
    QAction *selected = itemForView(view);
    if (!selected) return;
    for (QAction *item : {tbiMirroring_, tbiMedia_, tbiRemote_, tbiGeneral_}) {
        item->setChecked(item == selected);
        item->setIcon(SectionIcon(item->data().toString(), item == selected));
    }
}

void MVPreferencesWindowController::presentView(QWidget *view)
{
    if (!view || view == presented_) return;
    setupButtonImagesWithView(view);
    // The window follows the section's size and keeps its top edge.
    const QPoint topLeft = frameGeometry().topLeft();
    const bool visible = isVisible();
    stack_->setCurrentWidget(view);
    stack_->setFixedSize(view->size());
    presented_ = view;
    // A section without its own item leaves the items as they were.
    if (QAction *item = itemForView(view)) item->setChecked(true);
    adjustSize();
    setFixedSize(sizeHint());
    if (visible) move(topLeft);
}

void MVPreferencesWindowController::mirroringVideoQualityChanged()
{
    const qint64 value = mirrVideoQualitySlider_->value();
    qInfo("Mirroring Video Quality Changed: %lli", static_cast<long long>(value));
    settings_->setMirroringVideoQuality(value);
    if (engine_) engine_->setMirroringVideoQuality(value);
}

void MVPreferencesWindowController::mirroringFrameRateChanged()
{
    const float value = float(mirrFrameRateSlider_->value());
    qInfo("Mirroring Frame Rate Changed: %f", double(value));
    settings_->setMirroringFrameRate(value);
    if (engine_) engine_->setMirroringFrameRate(value);
}

void MVPreferencesWindowController::mediaVideoQualityChanged()
{
    const qint64 value = mediaQualitySlider_->value();
    qInfo("Media Video Quality Changed: %lli", static_cast<long long>(value));
    settings_->setMediaVideoQuality(value);
    if (engine_) engine_->setMediaVideoQuality(value);
}

void MVPreferencesWindowController::btnForce720PPress()
{
    const bool on = btnForce720p_->isChecked();
    settings_->setForce720p(on);
    if (engine_) engine_->setForce720p(on);
}

void MVPreferencesWindowController::subtitleStateChosen(int index)
{
    if (index == 0) btnSubtitleOffPress();
    else if (index == 1) btnSubtitleOnPress();
    else btnSubtitleDeviceDefaultPress();
}

void MVPreferencesWindowController::btnSubtitleOnPress()
{
    settings_->setSubtitleState(1);
    if (engine_) engine_->setSubtitleState(1);
}

void MVPreferencesWindowController::btnSubtitleOffPress()
{
    settings_->setSubtitleState(0);
    if (engine_) engine_->setSubtitleState(0);
}

void MVPreferencesWindowController::btnSubtitleDeviceDefaultPress()
{
    settings_->setSubtitleState(2);
    if (engine_) engine_->setSubtitleState(2);
}

void MVPreferencesWindowController::btnSubtitleLanguagePress(int tag)
{
    const auto &table = supportedLanguages();
    if (tag < 0 || size_t(tag) >= table.size()) return;
    const QString &code = table[size_t(tag)].first;
    qInfo("subtitle: %s", qUtf8Printable(code));
    settings_->setSubtitleLanguage(code);
    if (engine_) engine_->setSubtitleLanguage(code);
}

void MVPreferencesWindowController::logLevelChosen(int index)
{
    if (index == 0) btnLogLevelVerbose();
    else if (index == 1) btnLogLevelDebug();
    else btnLogLevelProduction();
}

void MVPreferencesWindowController::btnLogLevelVerbose()
{
    settings_->setLogLevel(kTWLogLevelVerbose);
    TWLogUpdateLevel(kTWLogLevelVerbose);
    PREF_LOG(kTWLogLevelVerbose, "Set Log level to Verbose");
}

void MVPreferencesWindowController::btnLogLevelDebug()
{
    settings_->setLogLevel(kTWLogLevelDebug);
    TWLogUpdateLevel(kTWLogLevelDebug);
    PREF_LOG(kTWLogLevelDebug, "Set Log level to Debug");
}

void MVPreferencesWindowController::btnLogLevelProduction()
{
    settings_->setLogLevel(kTWLogLevelInfo);
    TWLogUpdateLevel(kTWLogLevelInfo);
    PREF_LOG(kTWLogLevelInfo, "Set Log level to Info");
}

void MVPreferencesWindowController::btnUseHardwareAccelerationPress()
{
    const bool on = btnUseHardwareAcceleration_->isChecked();
    settings_->setUseHardwareAcceleration(on);
    PREF_LOG(kTWLogLevelDebug, on ? "Enabled use of hardware acceleration - will use if available"
                                  : "Disabled use of hardware acceleration");
    if (engine_) engine_->setUseHardwareAcceleration(on);
}

void MVPreferencesWindowController::btnEnableStatsTrackingPress()
{
    const bool on = btnEnableStatsTracking_->isChecked();
    settings_->setEnableStatsTracking(on);
    if (engine_) engine_->setEnableStatTracking(on);
}

void MVPreferencesWindowController::btnUseLocalizationPress() {}

void MVPreferencesWindowController::btnAllowRemotePress()
{
    if (engine_) engine_->setRemoteEnabled(btnAllowRemote_->isChecked());
}

void MVPreferencesWindowController::btnRemoteLearnMorePress()
{
    // Only a web page is opened.
    const QUrl url(MVRemoteStoreAddress());
    if (url.isValid() && url.scheme() == QLatin1String("https")) QDesktopServices::openUrl(url);
}

void MVPreferencesWindowController::btnRemovePairedRemotePress(MVConnectedRemoteTableViewCell *row)
{
    if (!row || !engine_) return;
    engine_->unpairRemote(row->remoteId());
    updatePairedRemotes();
}

void MVPreferencesWindowController::updatePairedRemotes()
{
    pairedRemotes_ = engine_ ? engine_->pairedRemotes() : QList<MVPairedRemote>();
    remotesTableView_->clearContents();
    remotesTableView_->setRowCount(numberOfRowsInTableView());
    for (int row = 0; row < numberOfRowsInTableView(); ++row) {
        remotesTableView_->setRowHeight(row, kRowHeight);
        remotesTableView_->setCellWidget(row, 0, viewForRow(row));
    }
}

MVConnectedRemoteTableViewCell *MVPreferencesWindowController::viewForRow(int row)
{
    const MVPairedRemote &remote = pairedRemotes_.at(row);
    const int width = remotesTableView_->viewport()->width();
    auto *cell = new MVConnectedRemoteTableViewCell(QRect(0, 0, width, kRowHeight));
    cell->titleLabel()->setText(remote.name);
    cell->titleLabel()->setTextFormat(Qt::PlainText);
    cell->subtitleLabel()->setTextFormat(Qt::PlainText);
    cell->setRemoteId(remote.remoteId);
    if (!remote.dateText.isNull() && !remote.timeText.isNull())
        cell->subtitleLabel()->setText(L("Last connected %1 at %2").arg(remote.dateText, remote.timeText));
    connect(cell->btnRemove(), &QPushButton::clicked, this, [this, cell] { btnRemovePairedRemotePress(cell); });
    return cell;
}

void MVPreferencesWindowController::btnRemoveDriversPress()
{
    MVDriverHelperRemoveMirrovaneDrivers();
}

void MVPreferencesWindowController::btnInstallDriversPress()
{
    MVDriverHelperInstallDriversIfNeeded(true);
    if (MVDriverHelperIsAudioUserDriverUpdateNeeded()) MVDriverHelperCheckForDriverUpdates();
}

void MVPreferencesWindowController::btnRemoveAudioDriverPress()
{
    MVDriverHelperRemoveAudioDriver();
}

void MVPreferencesWindowController::btnRemoveExtendedDisplayDriverPress()
{
    MVDriverHelperRemoveDisplayDriver();
}
