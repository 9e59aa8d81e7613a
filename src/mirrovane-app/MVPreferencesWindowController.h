// MVPreferencesWindowController: the preferences window. A toolbar of four
// checkable sections (Mirroring, Media, Remote, General) over the section
// views; every change is stored in the settings manager first and then handed
// to the engine (through MVAppEngine, which the application delegate gives
// it). The Remote section lists the paired phone remotes, one
// MVConnectedRemoteTableViewCell a row. Main thread only.
#pragma once

#include <QAction>
#include <QMainWindow>
#include <QMap>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

#include "mirrovane-app/MVAppServices.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTableWidget;
class QToolBar;
class MVSettingsManager;
class TWView;

// One row of the paired-remotes table.
class MVConnectedRemoteTableViewCell : public QWidget {
    Q_OBJECT
  public:
    explicit MVConnectedRemoteTableViewCell(const QRect &frame, QWidget *parent = nullptr);
    QPushButton *btnRemove() const { return btnRemove_; }
    QLabel *titleLabel() const { return titleLabel_; }
    QLabel *subtitleLabel() const { return subtitleLabel_; }
    TWView *backgroundView() const { return backgroundView_; }
    int remoteId() const { return remoteId_; }
    void setRemoteId(int remoteId) { remoteId_ = remoteId; }

  protected:
    void resizeEvent(QResizeEvent *event) override;

  private:
    void layoutRow();
    QPushButton *btnRemove_ = nullptr;
    QLabel *titleLabel_ = nullptr, *subtitleLabel_ = nullptr;
    TWView *backgroundView_ = nullptr;
    int remoteId_ = 0;
};

class MVPreferencesWindowController : public QMainWindow {
    Q_OBJECT
  public:
    // Reads every control's value from the settings manager and the engine.
    MVPreferencesWindowController(MVSettingsManager *settings, MVAppEngine *engine, QWidget *parent = nullptr);
    ~MVPreferencesWindowController() override;

    // Subtitle languages: code → display name, in table order (the order tags
    // refer to).
    static const std::vector<std::pair<QString, QString>> &supportedLanguages();

    QWidget *mirroringSection() const { return mirroringSection_; }
    QWidget *audioSection() const { return audioSection_; }
    QWidget *mediaSection() const { return mediaSection_; }
    QWidget *generalSection() const { return generalSection_; }
    QWidget *remoteSection() const { return remoteSection_; }
    QToolBar *toolbar() const { return toolbar_; }
    QAction *tbiMirroring() const { return tbiMirroring_; }
    QAction *tbiMedia() const { return tbiMedia_; }
    QAction *tbiRemote() const { return tbiRemote_; }
    QAction *tbiGeneral() const { return tbiGeneral_; }
    QSlider *mirrVideoQualitySlider() const { return mirrVideoQualitySlider_; }
    QSlider *mirrFrameRateSlider() const { return mirrFrameRateSlider_; }
    QSlider *mediaQualitySlider() const { return mediaQualitySlider_; }
    const std::vector<QLabel *> &mirrQltyLabels() const { return mirrQltyLabels_; }
    const std::vector<QLabel *> &mediaQltyLabels() const { return mediaQltyLabels_; }
    QCheckBox *btnForce720p() const { return btnForce720p_; }
    QCheckBox *btnUseHardwareAcceleration() const { return btnUseHardwareAcceleration_; }
    QCheckBox *btnUseLocalization() const { return btnUseLocalization_; }
    QCheckBox *btnEnableStatsTracking() const { return btnEnableStatsTracking_; }
    QCheckBox *btnAllowRemote() const { return btnAllowRemote_; }
    QComboBox *btnSubtitles() const { return btnSubtitles_; }
    QComboBox *btnSubLanguage() const { return btnSubLanguage_; }
    QComboBox *btnAdvancedLogging() const { return btnAdvancedLogging_; }
    QLabel *statsLabel() const { return statsLabel_; }
    QLabel *pinlinkCodeTextField() const { return pinlinkCodeTextField_; }
    QLabel *computerNameTextField() const { return computerNameTextField_; }
    QTableWidget *remotesTableView() const { return remotesTableView_; }
    QPushButton *btnInstallDrivers() const { return btnInstallDrivers_; }
    QPushButton *btnRemoveDrivers() const { return btnRemoveDrivers_; }
    QPushButton *btnRemoveAudioDriver() const { return btnRemoveAudioDriver_; }
    QPushButton *btnRemoteLearnMore() const { return btnRemoteLearnMore_; }

    const QList<MVPairedRemote> &pairedRemotes() const { return pairedRemotes_; }
    const QString &pinlinkCode() const { return pinlinkCode_; }
    const QString &computerName() const { return computerName_; }
    bool hasPresentedLocalizationAlert() const { return hasPresentedLocalizationAlert_; }

    void showWindow();
    void setPinlinkCode(const QString &code);
    void setComputerName(const QString &name);
    // The section shown (one of the five section views).
    QWidget *presentedView() const { return presented_; }
    void presentView(QWidget *view);
    void setupButtonImagesWithView(QWidget *view);
    void updatePairedRemotes();
    // The icon name a toolbar item shows now ("Mirroring-Section-Blue"...).
    QString toolbarImageName(QAction *item) const;

    // Actions (the controls are connected to them).
    void btnMirroringSectionPress();
    void btnMediaSectionPress();
    void btnGeneralSectionPress();
    void btnRemoteSectionPress();
    void btnAudioSectionPress();
    void mirroringVideoQualityChanged();
    void mirroringFrameRateChanged();
    void mediaVideoQualityChanged();
    void btnForce720PPress();
    void btnSubtitleOnPress();
    void btnSubtitleOffPress();
    void btnSubtitleDeviceDefaultPress();
    // The language at the menu item's tag (its position in the table).
    void btnSubtitleLanguagePress(int tag);
    void btnLogLevelVerbose();
    void btnLogLevelDebug();
    void btnLogLevelProduction();
    void btnUseHardwareAccelerationPress();
    void btnEnableStatsTrackingPress();
    void btnUseLocalizationPress();
    void btnAllowRemotePress();
    void btnRemoteLearnMorePress();
    void btnRemovePairedRemotePress(MVConnectedRemoteTableViewCell *row);
    void btnRemoveDriversPress();
    void btnInstallDriversPress();
    void btnRemoveAudioDriverPress();
    void btnRemoveExtendedDisplayDriverPress();

    int numberOfRowsInTableView() const { return static_cast<int>(pairedRemotes_.size()); }

  private:
    void windowDidLoad();
    void buildSections();
    void populateLanguges();
    void layoutQualitySlider(QSlider *slider, const std::vector<QLabel *> &labels);
    void subtitleStateChosen(int index);
    void logLevelChosen(int index);
    MVConnectedRemoteTableViewCell *viewForRow(int row);
    QAction *itemForView(QWidget *view) const;

    MVSettingsManager *settings_;
    MVAppEngine *engine_;
    QWidget *mirroringSection_ = nullptr, *audioSection_ = nullptr, *mediaSection_ = nullptr,
            *generalSection_ = nullptr, *remoteSection_ = nullptr;
    QStackedWidget *stack_ = nullptr;
    QWidget *presented_ = nullptr;
    QToolBar *toolbar_ = nullptr;
    QAction *tbiMirroring_ = nullptr, *tbiMedia_ = nullptr, *tbiRemote_ = nullptr, *tbiGeneral_ = nullptr;
    QMap<QAction *, QString> toolbarImages_;
    QSlider *mirrVideoQualitySlider_ = nullptr, *mirrFrameRateSlider_ = nullptr, *mediaQualitySlider_ = nullptr;
    std::vector<QLabel *> mirrQltyLabels_, mediaQltyLabels_;
    QCheckBox *btnForce720p_ = nullptr, *btnUseHardwareAcceleration_ = nullptr, *btnUseLocalization_ = nullptr,
              *btnEnableStatsTracking_ = nullptr, *btnAllowRemote_ = nullptr;
    QComboBox *btnSubtitles_ = nullptr, *btnSubLanguage_ = nullptr, *btnAdvancedLogging_ = nullptr;
    QLabel *statsLabel_ = nullptr, *pinlinkCodeTextField_ = nullptr, *computerNameTextField_ = nullptr;
    QTableWidget *remotesTableView_ = nullptr;
    QPushButton *btnInstallDrivers_ = nullptr, *btnRemoveDrivers_ = nullptr, *btnRemoveAudioDriver_ = nullptr,
                *btnRemoteLearnMore_ = nullptr;
    QList<MVPairedRemote> pairedRemotes_;
    QString pinlinkCode_, computerName_;
    bool hasPresentedLocalizationAlert_ = false;
    bool loading_ = false;
};

// The store address of the phone remote application (a setting,
// "PrefRemoteStoreURL"; empty: the button opens nothing).
QString MVRemoteStoreAddress();
