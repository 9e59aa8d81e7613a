// TWSettingsManager: short secret texts (saved receiver passwords) kept in
// the keychain, one generic-password item per account under one service
// name. Failures are logged with their status and otherwise ignored: reads
// give a null string, writes leave the keychain as it was. Main thread only.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

class TWSettingsManager {
  public:
    // The one shared manager, made on the first call (once per process) by
    // the class asked first: a subclass's accessor passes its own factory.
    static TWSettingsManager *sharedManager();

    // The service name starts as "com.tarnwick.Unknown".
    TWSettingsManager();
    virtual ~TWSettingsManager();
    TWSettingsManager(const TWSettingsManager &) = delete;
    TWSettingsManager &operator=(const TWSettingsManager &) = delete;

    const QString &serviceName() const { return serviceName_; }
    void setServiceName(const QString &name) { serviceName_ = name; }

    // The query of one account's item (class, service, account) plus the options.
    QVariantMap searchDictionaryForAccount(const QString &account, const QVariantMap &options = {}) const;

    // The account's text, or a null string when there is none (or on failure).
    QString getSecureStringForAccount(const QString &account) const;
    // Adds the item, or replaces the value of the one that exists.
    void setSecureString(const QString &string, const QString &account);
    void createSecureString(const QString &string, const QString &account);
    void updateSecureString(const QString &string, const QString &account);
    // Deletes the account's item; a missing item is no error.
    void deleteSecureStringForAccount(const QString &account);

  protected:
    static TWSettingsManager *sharedManagerMadeBy(const std::function<TWSettingsManager *()> &factory);

  private:
    QString serviceName_;
};
