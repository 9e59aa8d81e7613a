#include "Mirrovane/MVSettingsManager.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <sys/stat.h>

#include <cerrno>

#include "twfoundation/TWKVStore.h"

namespace {
const QString kStretchApps = QStringLiteral("StretchApps");
const QString kHideNotificationCenter = QStringLiteral("HideNotificationCenter");
const QString kShowMouseCursor = QStringLiteral("ShowMouseCursor");
const QString kMasterVolumeLevel = QStringLiteral("MasterVolumeLevel");
const QString kForce720p = QStringLiteral("PrefForce720p");
const QString kMirrFrameRate = QStringLiteral("PrefMirrFrameRate");
const QString kMirrVideoQuality = QStringLiteral("PrefMirrVideoQuality");
const QString kMediaVideoQuality = QStringLiteral("PrefMediaVideoQuality");
const QString kLogLevel = QStringLiteral("PrefLogLevel");
const QString kSubtitleLanguage = QStringLiteral("PrefSubtitleLanguage");
const QString kSubtitleState = QStringLiteral("PrefSubtitleState");
const QString kUseHardwareAcceleration = QStringLiteral("PrefUseHardwareAcceleration");
const QString kUseLocalization = QStringLiteral("PrefUseLocalization");
const QString kEnableStatsTracking = QStringLiteral("PrefEnableStatsTracking");
const QString kStatsHost = QStringLiteral("PrefStatsHost");
const QString kStatsQAHost = QStringLiteral("PrefStatsQAHost");
const QString kAnnouncementHost = QStringLiteral("PrefAnnouncementHost");
const QString kAnnouncementCABundle = QStringLiteral("PrefAnnouncementCABundle");
const QString kHelpPageAddress = QStringLiteral("PrefHelpPageAddress");
const QString kProductPageAddress = QStringLiteral("PrefProductPageAddress");
const QString kRecentSource = QStringLiteral("RecentSource");
const QString kRecentDevices = QStringLiteral("RecentDevices");
const QString kRecentMediaSources = QStringLiteral("PrefRecentMediaSources");
const QString kLastSelectionRect = QStringLiteral("PrefLastSelectionRect");
const QString kDebugOverrideLanguage = QStringLiteral("PrefDebugOverrideLanguage");
const QString kAppleLanguages = QStringLiteral("AppleLanguages");

MVUserDefaults &Defaults()
{
    return MVUserDefaults::standardUserDefaults();
}

// Typed reads: a value of another type counts as absent.
QString StringFor(const QString &key)
{
    const QVariant value = Defaults().objectForKey(key);
    return value.userType() == QMetaType::QString ? value.toString() : QString();
}
// The INI file cannot tell a list of one item from the item: one string or
// one dictionary read back is a list of one.
QVariantList ListFor(const QString &key)
{
    const QVariant value = Defaults().objectForKey(key);
    switch (value.userType()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return value.toList();
    case QMetaType::QString:
    case QMetaType::QVariantMap:
        return QVariantList{value};
    default:
        return QVariantList();
    }
}
} // namespace

// ---- User defaults ----

MVUserDefaults &MVUserDefaults::standardUserDefaults()
{
    static MVUserDefaults defaults;
    return defaults;
}

QString MVUserDefaults::filePath()
{
    return QString::fromUtf8(TWKVStoreGetDirectory()) + QStringLiteral("/com.tarnwick.Mirrovane-3.ini");
}

MVUserDefaults::MVUserDefaults() = default;

QSettings &MVUserDefaults::settings()
{
    if (!settings_) {
        path_ = filePath();
        // The stores' folder is private to the user.
        const QByteArray folder = QFile::encodeName(QString::fromUtf8(TWKVStoreGetDirectory()));
        if (mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
            qWarning("Settings: cannot create %s", folder.constData());
        settings_ = std::make_unique<QSettings>(path_, QSettings::IniFormat);
    }
    return *settings_;
}

void MVUserDefaults::registerDefaults(const QVariantMap &defaults)
{
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        registered_.insert(it.key(), it.value());
}

QVariant MVUserDefaults::objectForKey(const QString &key)
{
    const QVariant value = settings().value(key);
    return value.isValid() ? value : registered_.value(key);
}

void MVUserDefaults::setObject(const QVariant &value, const QString &key)
{
    if (!value.isValid())
        settings().remove(key);
    else
        settings().setValue(key, value);
}

void MVUserDefaults::removeObjectForKey(const QString &key)
{
    settings().remove(key);
}

bool MVUserDefaults::synchronize()
{
    QSettings &s = settings();
    s.sync();
    if (QFile::exists(path_)) QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (s.status() != QSettings::NoError) {
        qWarning("Settings: could not write %s", qPrintable(path_));
        return false;
    }
    return true;
}

// ---- Rectangles as text ----

QString MVStringFromRect(const QRectF &rect)
{
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(rect.x(), 0, 'g', 17)
        .arg(rect.y(), 0, 'g', 17)
        .arg(rect.width(), 0, 'g', 17)
        .arg(rect.height(), 0, 'g', 17);
}

QRectF MVRectFromString(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\s*\{\s*\{\s*([^,{}]+)\s*,\s*([^,{}]+)\s*\}\s*,\s*\{\s*([^,{}]+)\s*,\s*([^,{}]+)\s*\}\s*\}\s*$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return QRectF();
    double values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = match.captured(i + 1).trimmed().toDouble(&ok);
        if (!ok) return QRectF();
    }
    return QRectF(values[0], values[1], values[2], values[3]);
}

// ---- Settings manager ----

MVSettingsManager *MVSettingsManager::sharedManager()
{
    TWSettingsManager *shared = sharedManagerMadeBy([] { return new MVSettingsManager; });
    auto *manager = dynamic_cast<MVSettingsManager *>(shared);
    if (!manager) qWarning("Settings: the shared keychain store is not the application's settings manager");
    return manager;
}

MVSettingsManager::MVSettingsManager()
{
    setServiceName(QStringLiteral("com.tarnwick.Mirrovane-3"));
    Defaults().registerDefaults({
        {kStretchApps, false},
        {kHideNotificationCenter, false},
        {kShowMouseCursor, true},
        {kMasterVolumeLevel, -15.0},
        {kForce720p, false},
        {kMirrFrameRate, 30.0},
        {kMirrVideoQuality, 2},
        {kMediaVideoQuality, 2},
        {kLogLevel, 2},
        {kSubtitleLanguage, QLocale().name().section(QLatin1Char('_'), 0, 0)},
        {kSubtitleState, 2},
        {kUseHardwareAcceleration, true},
        {kUseLocalization, true},
        {kEnableStatsTracking, true},
        {kStatsHost, QString(QLatin1String(""))},
        {kStatsQAHost, QString(QLatin1String(""))},
        {kAnnouncementHost, QString(QLatin1String(""))},
        {kAnnouncementCABundle, QString(QLatin1String(""))},
        {kHelpPageAddress, QStringLiteral("https://www.tarnwick.com/mirrovane/help")},
        {kProductPageAddress, QStringLiteral("https://www.tarnwick.com/mirrovane")},
    });
}

namespace {
void Store(const QVariant &value, const QString &key)
{
    Defaults().setObject(value, key);
    Defaults().synchronize();
}
} // namespace

bool MVSettingsManager::stretchAppsToFillScreen() const
{
    return Defaults().objectForKey(kStretchApps).toBool();
}
void MVSettingsManager::setStretchAppsToFillScreen(bool value)
{
    Store(value, kStretchApps);
}
bool MVSettingsManager::hideNotificationCenter() const
{
    return Defaults().objectForKey(kHideNotificationCenter).toBool();
}
void MVSettingsManager::setHideNotificationCenter(bool value)
{
    Store(value, kHideNotificationCenter);
}
bool MVSettingsManager::showMouseCursor() const
{
    return Defaults().objectForKey(kShowMouseCursor).toBool();
}
void MVSettingsManager::setShowMouseCursor(bool value)
{
    Store(value, kShowMouseCursor);
}
float MVSettingsManager::masterVolumeLevel() const
{
    return Defaults().objectForKey(kMasterVolumeLevel).toFloat();
}
void MVSettingsManager::setMasterVolumeLevel(float value)
{
    Store(value, kMasterVolumeLevel);
}
bool MVSettingsManager::force720p() const
{
    return Defaults().objectForKey(kForce720p).toBool();
}
void MVSettingsManager::setForce720p(bool value)
{
    Store(value, kForce720p);
}
float MVSettingsManager::mirroringFrameRate() const
{
    return Defaults().objectForKey(kMirrFrameRate).toFloat();
}
void MVSettingsManager::setMirroringFrameRate(float value)
{
    Store(value, kMirrFrameRate);
}
qint64 MVSettingsManager::mirroringVideoQuality() const
{
    return Defaults().objectForKey(kMirrVideoQuality).toLongLong();
}
void MVSettingsManager::setMirroringVideoQuality(qint64 value)
{
    Store(value, kMirrVideoQuality);
}
qint64 MVSettingsManager::mediaVideoQuality() const
{
    return Defaults().objectForKey(kMediaVideoQuality).toLongLong();
}
void MVSettingsManager::setMediaVideoQuality(qint64 value)
{
    Store(value, kMediaVideoQuality);
}
qint64 MVSettingsManager::logLevel() const
{
    return Defaults().objectForKey(kLogLevel).toLongLong();
}
void MVSettingsManager::setLogLevel(qint64 value)
{
    Store(value, kLogLevel);
}
QString MVSettingsManager::subtitleLanguage() const
{
    return StringFor(kSubtitleLanguage);
}
void MVSettingsManager::setSubtitleLanguage(const QString &value)
{
    Store(value, kSubtitleLanguage);
}
qint64 MVSettingsManager::subtitleState() const
{
    return Defaults().objectForKey(kSubtitleState).toLongLong();
}
void MVSettingsManager::setSubtitleState(qint64 value)
{
    Store(value, kSubtitleState);
}
bool MVSettingsManager::useHardwareAcceleration() const
{
    return Defaults().objectForKey(kUseHardwareAcceleration).toBool();
}
void MVSettingsManager::setUseHardwareAcceleration(bool value)
{
    Store(value, kUseHardwareAcceleration);
}
bool MVSettingsManager::enableStatsTracking() const
{
    return Defaults().objectForKey(kEnableStatsTracking).toBool();
}
void MVSettingsManager::setEnableStatsTracking(bool value)
{
    Store(value, kEnableStatsTracking);
}
QString MVSettingsManager::statsHost() const
{
    return StringFor(kStatsHost);
}
void MVSettingsManager::setStatsHost(const QString &value)
{
    Store(value, kStatsHost);
}
QString MVSettingsManager::statsQAHost() const
{
    return StringFor(kStatsQAHost);
}
void MVSettingsManager::setStatsQAHost(const QString &value)
{
    Store(value, kStatsQAHost);
}
QString MVSettingsManager::announcementHost() const
{
    return StringFor(kAnnouncementHost);
}
void MVSettingsManager::setAnnouncementHost(const QString &value)
{
    Store(value, kAnnouncementHost);
}
QString MVSettingsManager::helpPageAddress() const
{
    return StringFor(kHelpPageAddress);
}
void MVSettingsManager::setHelpPageAddress(const QString &value)
{
    Store(value, kHelpPageAddress);
}
QString MVSettingsManager::productPageAddress() const
{
    return StringFor(kProductPageAddress);
}
void MVSettingsManager::setProductPageAddress(const QString &value)
{
    Store(value, kProductPageAddress);
}
QString MVSettingsManager::announcementCABundle() const
{
    return StringFor(kAnnouncementCABundle);
}
void MVSettingsManager::setAnnouncementCABundle(const QString &value)
{
    Store(value, kAnnouncementCABundle);
}

bool MVSettingsManager::useLocalization() const
{
    return Defaults().objectForKey(kUseLocalization).toBool();
}

void MVSettingsManager::setUseLocalization(bool value)
{
    Store(value, kUseLocalization);
    if (!value) {
        const QString override = debugOverrideLanguage();
        QVariantList languages;
        if (!override.isEmpty()) languages.append(override);
        languages.append(QStringLiteral("en"));
        Defaults().setObject(languages, kAppleLanguages);
    } else {
        Defaults().removeObjectForKey(kAppleLanguages);
    }
    Defaults().synchronize();
}

QString MVSettingsManager::debugOverrideLanguage()
{
    return StringFor(kDebugOverrideLanguage);
}
void MVSettingsManager::setDebugOverrideLanguage(const QString &code)
{
    Store(code, kDebugOverrideLanguage);
}

QVariantMap MVSettingsManager::recentSource() const
{
    const QVariant value = Defaults().objectForKey(kRecentSource);
    return value.userType() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}
void MVSettingsManager::setRecentSource(const QVariantMap &source)
{
    Store(source.isEmpty() ? QVariant() : QVariant(source), kRecentSource);
}
QVariantList MVSettingsManager::recentDevices() const
{
    return ListFor(kRecentDevices);
}
void MVSettingsManager::setRecentDevices(const QVariantList &devices)
{
    Store(devices, kRecentDevices);
}
QVariantList MVSettingsManager::recentMediaSources() const
{
    return ListFor(kRecentMediaSources);
}
void MVSettingsManager::setRecentMediaSources(const QVariantList &sources)
{
    Store(sources, kRecentMediaSources);
}

QRectF MVSettingsManager::lastSelectionRect() const
{
    return MVRectFromString(StringFor(kLastSelectionRect));
}
void MVSettingsManager::setLastSelectionRect(const QRectF &rect)
{
    Store(MVStringFromRect(rect), kLastSelectionRect);
}

QString MVSettingsManager::savedPasswordForAddress(const QString &address) const
{
    return getSecureStringForAccount(address);
}

void MVSettingsManager::setSavedPassword(const QString &password, const QString &address)
{
    if (password.isNull())
        deleteSecureStringForAccount(address);
    else
        setSecureString(password, address);
}
