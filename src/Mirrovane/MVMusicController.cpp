#include "Mirrovane/MVMusicController.h"

#include <QBuffer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kMprisPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kMprisPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kScriptName = QStringLiteral("MPRISMusicControllerScript");

// The players preferred over others, in order: their names and the first
// part of their bus names after the MPRIS prefix.
struct KnownPlayer {
    const char *name;
    const char *busPart;
};
constexpr KnownPlayer kKnownPlayers[] = {
    {"Spotify", "spotify"},
    {"iTunes", "itunes"},
    {"Radium", "radium"},
    {"Rdio", "rdio"},
};
constexpr int kKnownPlayerCount = int(sizeof(kKnownPlayers) / sizeof(kKnownPlayers[0]));

QString BusPart(const QString &busName)
{
    return busName.mid(kMprisPrefix.size()).section(QLatin1Char('.'), 0, 0).toLower();
}

// The bus's order of arrival: unique names ":1.N" grow with every client.
uint64_t ArrivalOrder(const QString &owner)
{
    const QStringList parts = owner.mid(1).split(QLatin1Char('.'));
    if (!owner.startsWith(QLatin1Char(':')) || parts.size() != 2) return UINT64_MAX;
    bool okMajor = false, okMinor = false;
    const uint64_t major = parts[0].toUInt(&okMajor), minor = parts[1].toUInt(&okMinor);
    return okMajor && okMinor ? (major << 32) | minor : UINT64_MAX;
}

// A text answer: a string, or the strings of a list joined (artists).
bool TextOf(const QVariant &answer, QString *text)
{
    const QVariant value = TWDescriptorUnwrap(answer);
    if (value.userType() == QMetaType::QString) {
        *text = MVMusicPlainText(value.toString());
        return true;
    }
    if (value.userType() == QMetaType::QStringList || value.userType() == QMetaType::QVariantList ||
        value.userType() == qMetaTypeId<QDBusArgument>()) {
        const QStringList items = TWDescriptorListOfStringsToArray(value);
        *text = MVMusicPlainText(items.join(QLatin1String(", ")));
        return true;
    }
    return false;
}

} // namespace

QString MVMusicPlainText(const QString &text)
{
    QString plain;
    plain.reserve(std::min<qsizetype>(text.size(), kMVMusicTextMaxLength));
    for (const QChar c : text) {
        if (plain.size() >= kMVMusicTextMaxLength) break;
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format) continue;
        plain.append(c);
    }
    return plain;
}

// ---- Item ----

MVMusicItem::MVMusicItem(const QString &busName, QObject *parent) : QObject(parent)
{
    bundleIdentifier = busName;
    const QString part = BusPart(busName);
    musicItemName = part;
    for (const KnownPlayer &known : kKnownPlayers)
        if (part == QLatin1String(known.busPart)) musicItemName = QLatin1String(known.name);
    distributedNotificationName = kPropertiesInterface + QStringLiteral(".PropertiesChanged");
    artistKey = QStringLiteral("xesam:artist");
    trackKey = QStringLiteral("xesam:title");
    albumKey = QStringLiteral("xesam:album");
    playerStateKey = QStringLiteral("PlaybackStatus");
    psPausedKey = QStringLiteral("Paused");
    psPlayingKey = QStringLiteral("Playing");
    psStoppedKey = QStringLiteral("Stopped");
}

MVMusicItem::~MVMusicItem()
{
    stopListening();
    if (fetch_) fetch_->abort();
    delegate_ = nullptr;
}

void MVMusicItem::setAppleScriptName(const QString &name)
{
    appleScriptName_ = name;
    if (name.isNull()) return;
    scriptHelper_ = std::make_unique<TWAppleScriptHelper>(name);
    scriptHelper_->setTarget(bundleIdentifier);
}

void MVMusicItem::startListening()
{
    if (listening_ || distributedNotificationName.isEmpty()) return;
    listening_ = QDBusConnection::sessionBus().connect(
        bundleIdentifier, kMprisPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
        SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

void MVMusicItem::stopListening()
{
    if (!listening_) return;
    QDBusConnection::sessionBus().disconnect(bundleIdentifier, kMprisPath, kPropertiesInterface,
                                             QStringLiteral("PropertiesChanged"), this,
                                             SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    listening_ = false;
}

// Player calls never wait: a player that hangs must not freeze the tray. Each
// answer arrives on the main thread once the player replies or the call times
// out.
void MVMusicItem::Ask(const char *handler, std::function<void(const QVariant &answer)> take)
{
    if (!scriptHelper_) return;
    ++pendingCalls_;
    const bool sent = scriptHelper_->callHandlerAsync(QString::fromLatin1(handler), {}, this,
                                                      [this, take](const QVariant &answer) {
                                                          --pendingCalls_;
                                                          if (take) take(answer);
                                                      });
    if (!sent) {
        --pendingCalls_;
        if (take) take(QVariant());
    }
}

void MVMusicItem::play()
{
    Ask("Play", nullptr);
}
void MVMusicItem::pause()
{
    Ask("Pause", nullptr);
}
void MVMusicItem::nextTrack()
{
    Ask("NextTrack", nullptr);
}
void MVMusicItem::previousTrack()
{
    Ask("PreviousTrack", nullptr);
}

void MVMusicItem::setState(const QVariant &answer)
{
    const QVariant value = TWDescriptorUnwrap(answer);
    if (value.userType() != QMetaType::QString) return;
    const QString text = value.toString();
    if (text == psPlayingKey)
        playerState = kMVPlayerStatePlaying;
    else if (text == psPausedKey)
        playerState = kMVPlayerStatePaused;
    else if (text == psStoppedKey)
        playerState = kMVPlayerStateStopped;
}

void MVMusicItem::queryInfo()
{
    if (!scriptHelper_ || !scriptHelper_->script()) return;
    if (!isApplicationRunning()) {
        playerState = kMVPlayerStateStopped;
        return;
    }
    // State, artist, track, album (which clears the artwork and asks for it),
    // the artwork again, one after the other; the delegate hears of the
    // answers at the end.
    getPlayState([this] {
        getArtist([this] {
            getTrack([this] {
                getAlbum([this] {
                    getArtwork([this] {
                        if (delegate_) delegate_->musicItemTrackInfoChanged(this);
                    });
                });
            });
        });
    });
    QTimer::singleShot(500, this, [this] { getArtwork(); });
}

void MVMusicItem::getPlayState(std::function<void()> then)
{
    Ask("GetPlayState", [this, then](const QVariant &answer) {
        setState(answer);
        if (then) then();
    });
}

void MVMusicItem::getArtist(std::function<void()> then)
{
    Ask("GetArtist", [this, then](const QVariant &answer) {
        if (TextOf(answer, &artist)) qInfo("Query Info artist: %s", qPrintable(artist));
        if (then) then();
    });
}

void MVMusicItem::getTrack(std::function<void()> then)
{
    Ask("GetTrack", [this, then](const QVariant &answer) {
        if (TextOf(answer, &trackName)) qInfo("Query Info track: %s", qPrintable(trackName));
        if (then) then();
    });
}

void MVMusicItem::getAlbum(std::function<void()> then)
{
    Ask("GetAlbum", [this, then](const QVariant &answer) {
        if (TextOf(answer, &album)) qInfo("Query Info album: %s", qPrintable(album));
        rawArtwork.clear();
        getArtwork(then);
    });
}

void MVMusicItem::getArtwork(std::function<void()> then)
{
    Ask("GetArtwork", [this, then](const QVariant &reply) {
        const QVariant answer = TWDescriptorUnwrap(reply);
        if (answer.userType() == QMetaType::QByteArray && !answer.toByteArray().isEmpty())
            takeArtwork(answer.toByteArray(), QString());
        else if (answer.userType() == QMetaType::QString && !answer.toString().isEmpty())
            performTrackArtworkRequestWithURL(answer.toString());
        if (then) then();
    });
}

void MVMusicItem::performTrackArtworkRequestWithURL(const QString &address)
{
    if (address == loadedAddress_ && !loadedBytes_.isEmpty()) {
        rawArtworkURL = address;
        rawArtwork = loadedBytes_;
        artwork = loadedImage_;
        return;
    }
    if (address == fetchAddress_ && fetch_) return; // on its way
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && scheme == QLatin1String("file") && url.isLocalFile() && url.host().isEmpty()) {
        // Only a regular file, read without blocking on a pipe or device.
        const QByteArray path = QFile::encodeName(url.toLocalFile());
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return;
        struct stat info {};
        QByteArray data;
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
            info.st_size <= kMVMusicArtworkMaxBytes) {
            data.resize(qsizetype(info.st_size));
            qsizetype got = 0;
            while (got < data.size()) {
                const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
                if (n <= 0) break;
                got += n;
            }
            data.truncate(got);
        } else {
            qInfo("Artwork ignored: not a regular file of at most %lld bytes",
                  static_cast<long long>(kMVMusicArtworkMaxBytes));
        }
        ::close(fd);
        if (!data.isEmpty()) takeArtwork(data, address);
        return;
    }
    if (url.isValid() && scheme == QLatin1String("https") && !url.host().isEmpty()) {
        if (!network_) network_ = new QNetworkAccessManager(this);
        if (fetch_) fetch_->abort();
        QNetworkRequest request(url);
        request.setTransferTimeout(15000);
        request.setMaximumRedirectsAllowed(3);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::SameOriginRedirectPolicy);
        QNetworkReply *reply = network_->get(request);
        reply->setReadBufferSize(0);
        fetch_ = reply;
        fetchAddress_ = address;
        connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
            if (received > kMVMusicArtworkMaxBytes || total > kMVMusicArtworkMaxBytes) reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply, address] {
            reply->deleteLater();
            if (fetch_ == reply) fetchAddress_.clear();
            if (reply->error() != QNetworkReply::NoError) {
                qInfo("Artwork not fetched: %s", qPrintable(reply->errorString()));
                return;
            }
            const QByteArray data = reply->read(kMVMusicArtworkMaxBytes + 1);
            if (data.isEmpty() || data.size() > kMVMusicArtworkMaxBytes) return;
            takeArtwork(data, address);
            if (rawArtworkURL == address && delegate_) delegate_->musicItemTrackInfoChanged(this);
        });
        return;
    }
    qInfo("Artwork ignored: only file and https addresses are read");
}

void MVMusicItem::takeArtwork(const QByteArray &data, const QString &address)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMVMusicArtworkMaxSide || size.height() > kMVMusicArtworkMaxSide) {
        qInfo("Artwork ignored: not an image of at most %d pixels a side", kMVMusicArtworkMaxSide);
        return;
    }
    QImage image = reader.read();
    if (image.isNull()) return;
    // Shown 48 x 48 (a cover that is not square fits inside).
    if (image.size() != QSize(48, 48))
        image = image.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    qInfo("artwork data length: %lu", static_cast<unsigned long>(data.size()));
    rawArtwork = data;
    artwork = image;
    rawArtworkURL = address;
    loadedAddress_ = address;
    loadedBytes_ = data;
    loadedImage_ = image;
}

void MVMusicItem::clearTrack()
{
    artwork = QImage();
    artist.clear();
    trackName.clear();
    album.clear();
    rawArtwork.clear();
}

void MVMusicItem::propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &)
{
    if (interface != kPlayerInterface) return;
    QVariantMap userInfo;
    if (changed.contains(playerStateKey))
        userInfo.insert(playerStateKey, TWDescriptorUnwrap(changed.value(playerStateKey)));
    if (changed.contains(QStringLiteral("Metadata"))) {
        const QVariantMap metadata = TWDescriptorToMap(changed.value(QStringLiteral("Metadata")));
        for (const QString &key : {artistKey, albumKey, trackKey}) {
            QString text;
            if (metadata.contains(key) && TextOf(metadata.value(key), &text)) userInfo.insert(key, text);
        }
    }
    distributedNotificationFired(userInfo);
}

void MVMusicItem::distributedNotificationFired(const QVariantMap &userInfo)
{
    const auto take = [&userInfo](const QString &key, QString *field) {
        const QVariant value = userInfo.value(key);
        if (!key.isEmpty() && value.userType() == QMetaType::QString)
            *field = MVMusicPlainText(value.toString());
    };
    take(artistKey, &artist);
    take(albumKey, &album);
    take(trackKey, &trackName);
    if (!playerStateKey.isEmpty()) setState(userInfo.value(playerStateKey));

    if (playerState == kMVPlayerStatePlaying || playerState == kMVPlayerStatePaused) {
        queryInfo();
        if (artwork.isNull()) QTimer::singleShot(1000, this, [this] { queryInfo(); });
    } else {
        clearTrack();
    }
    if (delegate_) delegate_->musicItemTrackInfoChanged(this);
}

void MVMusicItem::retryQuery()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            qInfo("retry query");
            queryInfo();
            if (delegate_) delegate_->musicItemTrackInfoChanged(this);
        },
        Qt::QueuedConnection);
}

// ---- Controller ----

int MVMusicController::preferenceOf(const QString &busName)
{
    const QString part = BusPart(busName);
    for (int i = 0; i < kKnownPlayerCount; ++i)
        if (part == QLatin1String(kKnownPlayers[i].busPart)) return i;
    return kKnownPlayerCount;
}

MVMusicController::MVMusicController(QObject *parent) : QObject(parent)
{
    Q_INIT_RESOURCE(mirrovane);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        qWarning("Music: no session bus, no players are followed");
        return;
    }
    bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                SLOT(nameOwnerChanged(QString, QString, QString)));
    const QStringList names = bus.interface()->registeredServiceNames().value();
    for (const QString &name : names) {
        if (!name.startsWith(kMprisPrefix)) continue;
        const QString owner = bus.interface()->serviceOwner(name).value();
        if (!owner.isEmpty()) addItem(name, ArrivalOrder(owner));
    }
}

MVMusicController::~MVMusicController()
{
    stopListening();
    delegate_ = nullptr;
    for (Entry &entry : items_)
        entry.item->setDelegate(nullptr);
}

std::vector<MVMusicItem *> MVMusicController::items() const
{
    std::vector<MVMusicItem *> list;
    for (const Entry &entry : items_)
        list.push_back(entry.item);
    return list;
}

MVMusicItem *MVMusicController::addItem(const QString &busName, uint64_t order)
{
    auto *item = new MVMusicItem(busName, this);
    item->setAppleScriptName(kScriptName);
    item->setDelegate(this);
    item->setApplicationRunning(true);
    const int rank = preferenceOf(busName);
    auto at = std::find_if(items_.begin(), items_.end(), [&](const Entry &entry) {
        const int other = preferenceOf(entry.item->bundleIdentifier);
        return rank < other || (rank == other && order < entry.order);
    });
    items_.insert(at, Entry{item, order});
    if (listening_) item->startListening();
    item->queryInfo();
    return item;
}

void MVMusicController::nameOwnerChanged(const QString &name, const QString &, const QString &newOwner)
{
    if (!name.startsWith(kMprisPrefix)) return;
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const Entry &entry) { return entry.item->bundleIdentifier == name; });
    if (!newOwner.isEmpty()) {
        if (it == items_.end()) {
            musicItemTrackInfoChanged(addItem(name, ArrivalOrder(newOwner)));
        } else {
            it->item->setApplicationRunning(true);
            it->item->queryInfo();
            musicItemTrackInfoChanged(it->item);
        }
        return;
    }
    if (it == items_.end()) return;
    // The player left: it counts as stopped, then it goes.
    MVMusicItem *item = it->item;
    item->setApplicationRunning(false);
    item->distributedNotificationFired({{item->playerStateKey, item->psStoppedKey}});
    items_.erase(
        std::find_if(items_.begin(), items_.end(), [&](const Entry &entry) { return entry.item == item; }));
    if (activeItem_ == item) activeItem_ = nullptr;
    if (lastReporter_ == item) lastReporter_ = nullptr;
    item->setDelegate(nullptr);
    item->stopListening();
    item->deleteLater();
}

void MVMusicController::startListening()
{
    if (listening_) return;
    listening_ = true;
    for (Entry &entry : items_)
        entry.item->startListening();
    _determineActiveSource();
}

void MVMusicController::stopListening()
{
    if (!listening_) return;
    listening_ = false;
    for (Entry &entry : items_)
        entry.item->stopListening();
    activeItem_ = nullptr;
}

void MVMusicController::play()
{
    if (activeItem_) activeItem_->play();
}
void MVMusicController::pause()
{
    if (activeItem_) activeItem_->pause();
}
void MVMusicController::nextTrack()
{
    if (activeItem_) activeItem_->nextTrack();
}
void MVMusicController::previousTrack()
{
    if (activeItem_) activeItem_->previousTrack();
}

void MVMusicController::musicItemTrackInfoChanged(MVMusicItem *item)
{
    lastReporter_ = item;
    _determineActiveSource();
}

void MVMusicController::_determineActiveSource()
{
    for (const Entry &entry : items_) {
        MVMusicItem *item = entry.item;
        if (item->isApplicationRunning() && item->playerState == kMVPlayerStatePlaying) {
            if (activeItem_ != item) qInfo("New active player: %s", qPrintable(item->musicItemName));
            activeItem_ = item;
            break;
        }
    }
    if (!activeItem_) return;
    if (!activeItem_->isApplicationRunning() || activeItem_->playerState == kMVPlayerStateStopped) {
        activeItem_ = nullptr;
        artist_.clear();
        trackName_.clear();
        album_.clear();
        artwork_ = QImage();
        rawArtwork_.clear();
        if (delegate_)
            delegate_->musicControllerUpdatedState(this, playerState_, QLatin1String(""), QLatin1String(""),
                                                   QLatin1String(""), QImage(), QByteArray());
        return;
    }
    const auto orEmpty = [](const QString &text) {
        return text.isNull() ? QString(QLatin1String("")) : text;
    };
    playerState_ = activeItem_->playerState;
    album_ = orEmpty(activeItem_->album);
    trackName_ = orEmpty(activeItem_->trackName);
    artist_ = orEmpty(activeItem_->artist);
    artwork_ = activeItem_->artwork;
    rawArtwork_ = activeItem_->rawArtwork;
    qInfo("Active player: %s Track: %s Artist: %s Album: %s state: %i",
          qPrintable(activeItem_->musicItemName), qPrintable(trackName_), qPrintable(artist_),
          qPrintable(album_), int(playerState_));
    if (delegate_)
        delegate_->musicControllerUpdatedState(this, playerState_, trackName_, artist_, album_, artwork_,
                                               rawArtwork_);
}
