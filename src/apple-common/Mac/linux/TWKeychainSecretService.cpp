// The keychain on the Secret Service through libsecret. Items are stored
// under our own schema ("com.tarnwick.Keychain") with the attributes
// "service" and "account", in the default collection: other Secret Service
// clients (secret-tool) still find them by those attributes, while lookups and
// deletions here match only items of our schema, never another program's
// password that happens to carry the same attributes.
#include <libsecret/secret.h>

#include "apple-common/Mac/TWKeychain.h"

namespace {

const SecretSchema *KeychainSchema()
{
    static const SecretSchema schema = {"com.tarnwick.Keychain",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// The attribute table of a query; false when it is not a generic-password
// query with both attributes.
struct Attributes {
    QByteArray service, account;
    GHashTable *table = nullptr;
    ~Attributes()
    {
        if (table) g_hash_table_unref(table);
    }
    bool parse(const QVariantMap &query)
    {
        if (query.value(kTWKeychainClassKey).toString() != QLatin1String(kTWKeychainClassGenericPassword))
            return false;
        const QVariant s = query.value(kTWKeychainServiceKey), a = query.value(kTWKeychainAccountKey);
        if (!s.canConvert<QString>() || !a.canConvert<QString>()) return false;
        service = s.toString().toUtf8();
        account = a.toString().toUtf8();
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char *>("service"), service.data());
        g_hash_table_insert(table, const_cast<char *>("account"), account.data());
        return true;
    }
};

// A libsecret error as a keychain status (and the error freed).
int32_t StatusOf(GError *error)
{
    int32_t status = kTWKeychainNotAvailable;
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED)
            status = kTWKeychainAuthFailed;
        else if (error->code == SECRET_ERROR_NO_SUCH_OBJECT)
            status = kTWKeychainItemNotFound;
        else if (error->code == SECRET_ERROR_ALREADY_EXISTS)
            status = kTWKeychainDuplicateItem;
    } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
        status = kTWKeychainInteractionNotAllowed;
    }
    g_error_free(error);
    return status;
}

int32_t Store(const Attributes &attributes, const QByteArray &value)
{
    // Text secrets only: the value must be UTF-8 without a NUL.
    if (value.contains('\0') || QString::fromUtf8(value).toUtf8() != value) return kTWKeychainParam;
    const QByteArray label =
        QByteArray(attributes.service).append(" (").append(attributes.account).append(')');
    GError *error = nullptr;
    const bool stored =
        secret_password_storev_sync(KeychainSchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                    label.constData(), value.constData(), nullptr, &error);
    if (error) return StatusOf(error);
    return stored ? kTWKeychainSuccess : kTWKeychainNotAvailable;
}

} // namespace

int32_t TWKeychainCopyMatching(const QVariantMap &query, QByteArray *data)
{
    Attributes attributes;
    if (!attributes.parse(query)) return kTWKeychainParam;
    GError *error = nullptr;
    gchar *password = secret_password_lookupv_sync(KeychainSchema(), attributes.table, nullptr, &error);
    if (error) return StatusOf(error);
    if (!password) return kTWKeychainItemNotFound;
    if (data && query.value(kTWKeychainReturnDataKey).toBool()) *data = QByteArray(password);
    secret_password_free(password);
    return kTWKeychainSuccess;
}

int32_t TWKeychainAdd(const QVariantMap &attributes)
{
    Attributes parsed;
    if (!parsed.parse(attributes)) return kTWKeychainParam;
    QByteArray ignored;
    const int32_t existing = TWKeychainCopyMatching(attributes, &ignored);
    if (existing == kTWKeychainSuccess) return kTWKeychainDuplicateItem;
    if (existing != kTWKeychainItemNotFound) return existing;
    return Store(parsed, attributes.value(kTWKeychainValueDataKey).toByteArray());
}

int32_t TWKeychainUpdate(const QVariantMap &query, const QVariantMap &changes)
{
    Attributes parsed;
    if (!parsed.parse(query)) return kTWKeychainParam;
    QByteArray ignored;
    const int32_t existing = TWKeychainCopyMatching(query, &ignored);
    if (existing != kTWKeychainSuccess) return existing;
    // Storing under the same attributes replaces the item's secret.
    return Store(parsed, changes.value(kTWKeychainValueDataKey).toByteArray());
}

int32_t TWKeychainDelete(const QVariantMap &query)
{
    Attributes attributes;
    if (!attributes.parse(query)) return kTWKeychainParam;
    GError *error = nullptr;
    const bool removed = secret_password_clearv_sync(KeychainSchema(), attributes.table, nullptr, &error);
    if (error) return StatusOf(error);
    return removed ? kTWKeychainSuccess : kTWKeychainItemNotFound;
}
