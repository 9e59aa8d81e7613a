// MVSettingsManager: the application's user settings (an INI file in the
// engine stores' folder, written at once on every change) and, through its
// base class, the keychain items of saved receiver passwords (service
// "com.tarnwick.Mirrovane-3", account = the receiver's address). Main thread
// only.
#pragma once

#include <QRectF>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

#include "apple-common/Mac/TWSettingsManager.h"

// The user defaults: one settings file shared by the process, with the
// registered defaults answering for keys nothing was stored under.
class MVUserDefaults {
  public:
    static MVUserDefaults &standardUserDefaults();
    // The settings file (in TWKVStoreGetDirectory()).
    static QString filePath();

    void registerDefaults(const QVariantMap &defaults);
    // The stored value, else the registered default, else an invalid value.
    QVariant objectForKey(const QString &key);
    void setObject(const QVariant &value, const QString &key);
    void removeObjectForKey(const QString &key);
    // Writes pending changes and reads those of other processes.
    bool synchronize();

  private:
    MVUserDefaults();
    QSettings &settings();
    std::unique_ptr<QSettings> settings_;
    QString path_;
    QVariantMap registered_;
};

class MVSettingsManager : public TWSettingsManager {
  public:
    // The shared manager (made on first use); null when the base class's
    // accessor made a plain keychain store first.
    static MVSettingsManager *sharedManager();

    // Names the keychain service and registers the defaults.
    MVSettingsManager();

    bool stretchAppsToFillScreen() const;
    void setStretchAppsToFillScreen(bool value);
    bool hideNotificationCenter() const;
    void setHideNotificationCenter(bool value);
    bool showMouseCursor() const;
    void setShowMouseCursor(bool value);
    float masterVolumeLevel() const; // dB
    void setMasterVolumeLevel(float value);
    bool force720p() const;
    void setForce720p(bool value);
    float mirroringFrameRate() const;
    void setMirroringFrameRate(float value);
    qint64 mirroringVideoQuality() const;
    void setMirroringVideoQuality(qint64 value);
    qint64 mediaVideoQuality() const;
    void setMediaVideoQuality(qint64 value);
    qint64 logLevel() const;
    void setLogLevel(qint64 value);
    QString subtitleLanguage() const;
    void setSubtitleLanguage(const QString &value);
    qint64 subtitleState() const; // 0 off, 1 on, 2 receiver default
    void setSubtitleState(qint64 value);
    bool useHardwareAcceleration() const;
    void setUseHardwareAcceleration(bool value);
    bool enableStatsTracking() const;
    void setEnableStatsTracking(bool value);
    // The statistics service's hosts (production and test): empty unless
    // configured, and nothing is sent without one.
    QString statsHost() const;
    void setStatsHost(const QString &value);
    QString statsQAHost() const;
    void setStatsQAHost(const QString &value);
    // The announcement service's host (with an optional port): empty unless
    // configured, and nothing is fetched without one. The CA bundle (a PEM
    // file) its certificates are checked against; empty: the system's.
    QString announcementHost() const;
    void setAnnouncementHost(const QString &value);
    QString announcementCABundle() const;
    void setAnnouncementCABundle(const QString &value);
    // The help page and the maker's product page (opened only when https).
    QString helpPageAddress() const;
    void setHelpPageAddress(const QString &value);
    QString productPageAddress() const;
    void setProductPageAddress(const QString &value);

    // "PrefUseLocalization" as stored.
    bool useLocalization() const;
    // Stores the choice; off puts the override language (if any) and English
    // first in "AppleLanguages", on removes that list. The interface is
    // English only, so the list has no further effect.
    static void setUseLocalization(bool value);
    static QString debugOverrideLanguage();
    void setDebugOverrideLanguage(const QString &code);
    // Plain fields that do not touch the settings.
    bool useLocalizationField() const { return useLocalizationField_; }
    void setUseLocalizationField(bool value) { useLocalizationField_ = value; }
    const QString &debugOverrideLanguageField() const { return debugOverrideLanguageField_; }

    QVariantMap recentSource() const;
    // An empty map removes it.
    void setRecentSource(const QVariantMap &source);
    QVariantList recentDevices() const;
    void setRecentDevices(const QVariantList &devices);
    QVariantList recentMediaSources() const;
    void setRecentMediaSources(const QVariantList &sources);
    // The zero rectangle when nothing is stored.
    QRectF lastSelectionRect() const;
    void setLastSelectionRect(const QRectF &rect);

    // The saved password of a receiver address, or a null string.
    QString savedPasswordForAddress(const QString &address) const;
    // A null password deletes the saved one.
    void setSavedPassword(const QString &password, const QString &address);

  private:
    bool useLocalizationField_ = false;
    QString debugOverrideLanguageField_;
};

// The rectangle as text ("{{x, y}, {width, height}}") and back; the zero
// rectangle for text that is not one.
QString MVStringFromRect(const QRectF &rect);
QRectF MVRectFromString(const QString &text);
