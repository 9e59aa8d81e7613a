#include "apple-common/Mac/TWSettingsManager.h"

#include <QtGlobal>

#include <mutex>

#include "apple-common/Mac/TWKeychain.h"

namespace {
std::once_flag g_sharedOnce;
TWSettingsManager *g_shared = nullptr;
} // namespace

TWSettingsManager *TWSettingsManager::sharedManagerMadeBy(const std::function<TWSettingsManager *()> &factory)
{
    std::call_once(g_sharedOnce, [&] { g_shared = factory(); });
    return g_shared;
}

TWSettingsManager *TWSettingsManager::sharedManager()
{
    return sharedManagerMadeBy([] { return new TWSettingsManager; });
}

TWSettingsManager::TWSettingsManager() : serviceName_(QStringLiteral("com.tarnwick.Unknown")) {}

TWSettingsManager::~TWSettingsManager() = default;

QVariantMap TWSettingsManager::searchDictionaryForAccount(const QString &account,
                                                          const QVariantMap &options) const
{
    QVariantMap query{{kTWKeychainAccountKey, account},
                      {kTWKeychainServiceKey, serviceName_},
                      {kTWKeychainClassKey, QString::fromLatin1(kTWKeychainClassGenericPassword)}};
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        query.insert(it.key(), it.value());
    return query;
}

QString TWSettingsManager::getSecureStringForAccount(const QString &account) const
{
    QByteArray data;
    const int32_t status = TWKeychainCopyMatching(
        searchDictionaryForAccount(account, {{kTWKeychainReturnDataKey, true}}), &data);
    if (status == kTWKeychainItemNotFound) return QString();
    if (status != kTWKeychainSuccess) {
        qWarning("An error occurred fetching the password from the keychain: %li", long(status));
        return QString();
    }
    // An empty secret is an empty string, not a missing one.
    QString text = QString::fromUtf8(data);
    if (text.isNull()) text = QLatin1String("");
    return text;
}

void TWSettingsManager::setSecureString(const QString &string, const QString &account)
{
    QByteArray ignored;
    const int32_t status = TWKeychainCopyMatching(searchDictionaryForAccount(account), &ignored);
    if (status == kTWKeychainItemNotFound)
        createSecureString(string, account);
    else if (status == kTWKeychainSuccess)
        updateSecureString(string, account);
    else
        qWarning("An error occurred determining whether to add or update the password: %li", long(status));
}

void TWSettingsManager::createSecureString(const QString &string, const QString &account)
{
    const int32_t status =
        TWKeychainAdd(searchDictionaryForAccount(account, {{kTWKeychainValueDataKey, string.toUtf8()}}));
    if (status != kTWKeychainSuccess)
        qWarning("An error occurred adding the password to the keychain: %li", long(status));
}

void TWSettingsManager::updateSecureString(const QString &string, const QString &account)
{
    const int32_t status =
        TWKeychainUpdate(searchDictionaryForAccount(account), {{kTWKeychainValueDataKey, string.toUtf8()}});
    if (status != kTWKeychainSuccess)
        qWarning("An error occurred update the string to the keychain: %li", long(status));
}

void TWSettingsManager::deleteSecureStringForAccount(const QString &account)
{
    const int32_t status = TWKeychainDelete(searchDictionaryForAccount(account));
    if (status != kTWKeychainSuccess && status != kTWKeychainItemNotFound)
        qWarning("An error occured deleting the string from the keychain: %li", long(status));
}
