// MVSingleInstance: one desktop program per session. The first instance owns
// the session bus name "com.tarnwick.mirrovane3" and serves Open (document
// paths) and Reopen on "/com/tarnwick/mirrovane3"; a later launch hands its
// documents (or a reopen) to it and ends. Without a session bus every launch
// runs on its own. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

extern const char *const kMVSingleInstanceService;
extern const char *const kMVSingleInstancePath;

class MVSingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tarnwick.mirrovane3.Application")
  public:
    enum class Claim { Owner, OtherInstance, NoBus };

    // On the session bus unless another connection is given.
    explicit MVSingleInstance(const QString &service = QLatin1String(kMVSingleInstanceService),
                              const QDBusConnection &bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~MVSingleInstance() override;

    // Tries to own the name and, when it does, serves the object.
    Claim claim();
    // Hands the paths (absolute) to the instance that owns the name, or asks it
    // to reopen when there are none; false when it did not answer.
    bool forward(const QStringList &paths) const;

  public Q_SLOTS:
    Q_SCRIPTABLE void Open(const QStringList &paths);
    Q_SCRIPTABLE void Reopen();

  Q_SIGNALS:
    void openRequested(const QStringList &paths);
    void reopenRequested();

  private:
    QString service_;
    QDBusConnection bus_;
    bool owner_ = false;
};
