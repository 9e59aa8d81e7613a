// The music monitor: follows the media players of the session over MPRIS
// (D-Bus), one MVMusicItem per "org.mpris.MediaPlayer2.*" bus name, and lets
// the user play, pause and skip in the active one. MVMusicController owns the
// items, picks the active player (the first playing one in order of
// preference: the known players' table order, then the order in which the
// players joined the bus) and reports its track to its delegate.
//
// Everything from the bus is treated as untrusted: track texts are plain
// (control characters removed, length capped), and artwork is only read from
// a "file://" address naming a regular file or fetched from an "https://"
// address, both capped in bytes and in decoded size. Main thread only.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "apple-common/Mac/TWAppleScriptHelper.h"

class QNetworkAccessManager;
class QNetworkReply;
class MVMusicItem;
class MVMusicController;

// Player states.
enum : int32_t {
    kMVPlayerStateUnknown = 0,
    kMVPlayerStatePlaying = 1,
    kMVPlayerStatePaused = 2,
    kMVPlayerStateStopped = 3,
};

// Artwork limits.
inline constexpr qint64 kMVMusicArtworkMaxBytes = 4 * 1024 * 1024;
inline constexpr int kMVMusicArtworkMaxSide = 4096;
// Track texts are cut to this many characters.
inline constexpr int kMVMusicTextMaxLength = 512;

class MVMusicItemDelegate {
  public:
    virtual ~MVMusicItemDelegate() = default;
    virtual void musicItemTrackInfoChanged(MVMusicItem *item) = 0;
};

class MVMusicControllerDelegate {
  public:
    virtual ~MVMusicControllerDelegate() = default;
    virtual void musicControllerUpdatedState(MVMusicController *controller, int32_t state,
                                             const QString &trackName, const QString &artist,
                                             const QString &album, const QImage &artwork,
                                             const QByteArray &rawArtwork) = 0;
};

// One media player on the bus.
class MVMusicItem : public QObject {
    Q_OBJECT
  public:
    // The player of the bus name (its bundle identifier).
    explicit MVMusicItem(const QString &busName, QObject *parent = nullptr);
    ~MVMusicItem() override;

    QString musicItemName, bundleIdentifier, distributedNotificationName;
    QString artistKey, trackKey, albumKey, playerStateKey;
    QString psPausedKey, psPlayingKey, psStoppedKey;
    QString artist, trackName, album;
    QImage artwork;
    QByteArray rawArtwork;
    QString rawArtworkURL, trackId;
    int32_t playerState = kMVPlayerStateUnknown;
    bool canControl = true;

    const QString &appleScriptName() const { return appleScriptName_; }
    // Keeps the name and loads the script of that name for this player.
    void setAppleScriptName(const QString &name);
    TWAppleScriptHelper *scriptHelper() const { return scriptHelper_.get(); }

    MVMusicItemDelegate *delegate() const { return delegate_; }
    void setDelegate(MVMusicItemDelegate *delegate) { delegate_ = delegate; }

    bool isListening() const { return listening_; }
    // Whether the player's bus name has an owner (kept by the controller).
    bool isApplicationRunning() const { return running_; }
    void setApplicationRunning(bool running) { running_ = running; }

    void startListening();
    void stopListening();
    void play();
    void pause();
    void nextTrack();
    void previousTrack();

    // Asks the player without waiting: each answer is taken when it comes
    // (or its call times out), then `then` runs.
    void queryInfo();
    void getPlayState(std::function<void()> then = nullptr);
    void getArtist(std::function<void()> then = nullptr);
    void getTrack(std::function<void()> then = nullptr);
    void getAlbum(std::function<void()> then = nullptr);
    void getArtwork(std::function<void()> then = nullptr);
    // Calls sent to the player and not answered yet.
    int pendingCalls() const { return pendingCalls_; }
    // The player's change notice, flattened: the state and the track's
    // texts under the item's keys.
    void distributedNotificationFired(const QVariantMap &userInfo);
    void retryQuery();

    // Loads artwork from the address under the rules above; a later answer
    // for the same address reuses it.
    void performTrackArtworkRequestWithURL(const QString &address);

  private Q_SLOTS:
    void propertiesChanged(const QString &interface, const QVariantMap &changed,
                           const QStringList &invalidated);

  private:
    void Ask(const char *handler, std::function<void(const QVariant &answer)> take);
    void setState(const QVariant &answer);
    void takeArtwork(const QByteArray &data, const QString &address);
    void clearTrack();

    QString appleScriptName_;
    std::unique_ptr<TWAppleScriptHelper> scriptHelper_;
    MVMusicItemDelegate *delegate_ = nullptr;
    bool listening_ = false, running_ = false;
    int pendingCalls_ = 0;
    QNetworkAccessManager *network_ = nullptr;
    QPointer<QNetworkReply> fetch_;
    QString fetchAddress_, loadedAddress_;
    QByteArray loadedBytes_;
    QImage loadedImage_;
};

class MVMusicController : public QObject, public MVMusicItemDelegate {
    Q_OBJECT
  public:
    // Makes an item for every player on the session bus and asks the
    // running ones what they play.
    explicit MVMusicController(QObject *parent = nullptr);
    ~MVMusicController() override;

    void startListening();
    void stopListening();
    bool isListening() const { return listening_; }
    bool hasPlayer() const { return activeItem_ != nullptr; }
    MVMusicItem *activeItem() const { return activeItem_; }
    // The items in order of preference.
    std::vector<MVMusicItem *> items() const;

    void play();
    void pause();
    void nextTrack();
    void previousTrack();

    MVMusicControllerDelegate *delegate() const { return delegate_; }
    void setDelegate(MVMusicControllerDelegate *delegate) { delegate_ = delegate; }

    int32_t playerState() const { return playerState_; }
    const QString &artist() const { return artist_; }
    const QString &trackName() const { return trackName_; }
    const QString &album() const { return album_; }
    const QImage &artwork() const { return artwork_; }
    const QByteArray &rawArtwork() const { return rawArtwork_; }

    void musicItemTrackInfoChanged(MVMusicItem *item) override;

    // The rank of a player in the preference table (the table's length for
    // players not in it).
    static int preferenceOf(const QString &busName);

  private Q_SLOTS:
    void nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

  private:
    struct Entry {
        MVMusicItem *item;
        uint64_t order;
    };
    MVMusicItem *addItem(const QString &busName, uint64_t order);
    void _determineActiveSource();

    std::vector<Entry> items_;
    MVMusicItem *activeItem_ = nullptr, *lastReporter_ = nullptr;
    MVMusicControllerDelegate *delegate_ = nullptr;
    bool listening_ = false;
    uint64_t nextOrder_ = 0;
    int32_t playerState_ = kMVPlayerStateUnknown;
    QString artist_, trackName_, album_;
    QImage artwork_;
    QByteArray rawArtwork_;
};

// Bus text as plain text: control characters removed, cut to the limit.
QString MVMusicPlainText(const QString &text);
