#include "twfoundation/TWKVStore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWPlist.h"
#include "twfoundation/TWString.h"
#include "twfoundation/logger/TWLog.h"

static const char *kTag = "TWCORE";

// Sealed values of this form carry their own nonce: "gcm2:" + base64 of
// nonce (12) + tag (16) + ciphertext. Values without the prefix are the older
// form, base64 of tag + ciphertext under the owner's IV.
static const char kSealPrefix[] = "gcm2:";
static const size_t kNonceLength = 12, kTagLength = 16;

struct TWKVStore {
    std::mutex lock;
    TWDictionary *dictionary = nullptr;
    std::string name;
    bool deferPersist = false;
    bool exploded = false;
    std::vector<uint8_t> key, iv;
};

namespace {

std::mutex g_suiteLock;
std::string g_suite;

std::string configDirectory()
{
    std::string dir;
    if (const char *env = std::getenv("MIRROVANE_CONFIG_DIR"); env && *env) {
        dir = env;
    } else if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        dir = std::string(xdg) + "/mirrovane";
    } else {
        const char *home = std::getenv("HOME");
        dir = std::string(home && *home ? home : "/tmp") + "/.config/mirrovane";
    }
    std::lock_guard<std::mutex> guard(g_suiteLock);
    if (!g_suite.empty()) dir += "/" + g_suite;
    return dir;
}

// Store names become file names: anything but letters, digits, '-', '_' and
// inner dots is escaped, so a name can never leave the folder.
std::string fileNameFor(const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool plain = isalnum(c) || c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += char(c);
        } else {
            char esc[4];
            std::snprintf(esc, sizeof(esc), "%%%02X", c);
            out += esc;
        }
    }
    if (out.empty()) out = "%00";
    return out + ".json";
}

std::string pathFor(const TWKVStore *store) { return configDirectory() + "/" + fileNameFor(store->name); }

bool makeDirectories(const std::string &dir)
{
    std::string partial;
    for (size_t i = 0; i <= dir.size(); i++) {
        if (i == dir.size() || (dir[i] == '/' && i > 0)) {
            partial = dir.substr(0, i);
            if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    chmod(dir.c_str(), 0700);
    return true;
}

// Temp file beside the target, fsync, rename, fsync the folder.
bool writeAtomically(const std::string &path, const char *bytes, size_t length)
{
    std::string dir = path.substr(0, path.rfind('/'));
    if (!makeDirectories(dir)) {
        TW_LOGE(kTag, "TWKVStore: cannot create the folder %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    std::string temp = path + ".tmp-XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        TW_LOGE(kTag, "TWKVStore: cannot write in %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    fchmod(fd, 0600);
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    bool ok = done == length && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        TW_LOGE(kTag, "TWKVStore: cannot write %s: %s", path.c_str(), strerror(errno));
        unlink(temp.c_str());
        return false;
    }
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

bool persistLocked(TWKVStore *store)
{
    TWObject *json = TWPlistEncode(store->dictionary, 3);
    if (!json || TWObjectGetType(json) != kTWObjectTypeString) {
        TWObjectRelease(json);
        TW_LOGE(kTag, "TWKVStore: Failed to encode the store \"%s\"", store->name.c_str());
        return false;
    }
    bool ok = writeAtomically(pathFor(store), TWStringCString(json), TWStringGetLength(json));
    TWObjectRelease(json);
    return ok;
}

// The JSON reader accepts a cut-off text as far as it goes; a store file must
// be whole: one object whose brackets close at its end.
bool isWholeJSONObject(const uint8_t *text, size_t length)
{
    size_t i = 0;
    while (i < length && isspace(text[i])) i++;
    if (i == length || text[i] != '{') return false;
    int depth = 0;
    bool inString = false, escaped = false;
    for (; i < length; i++) {
        uint8_t c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        }
    }
    if (depth != 0 || i == length) return false;
    for (i++; i < length; i++)
        if (!isspace(text[i])) return false;
    return true;
}

void restoreLocked(TWKVStore *store)
{
    std::string path = pathFor(store);
    TWData *contents = TWDataWithContentsOfFile(path.c_str());
    if (!contents) return;  // nothing stored yet
    TWObject *tree = isWholeJSONObject(TWDataGetBytes(contents), TWDataGetLength(contents)) ? TWPlistDecode(contents)
                                                                                          : nullptr;
    TWObjectRelease(contents);
    if (tree && TWObjectGetType(tree) == kTWObjectTypeDictionary) {
        TWObjectRelease(store->dictionary);
        store->dictionary = tree;
        return;
    }
    TWObjectRelease(tree);
    // Keep what could not be read instead of writing over it later.
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".unreadable-%lld", static_cast<long long>(time(nullptr)));
    std::string aside = path + suffix;
    if (rename(path.c_str(), aside.c_str()) == 0)
        TW_LOGW(kTag, "TWKVStore: the store \"%s\" could not be read; kept as %s", store->name.c_str(), aside.c_str());
    else
        TW_LOGW(kTag, "TWKVStore: the store \"%s\" could not be read", store->name.c_str());
}

void setLocked(TWKVStore *store, TWObject *key, TWObject *value)
{
    if (!key) return;
    if (value)
        TWDictionarySetObjectForKey(store->dictionary, value, key);
    else
        TWDictionaryRemoveObjectForKey(store->dictionary, key);
    if (!store->deferPersist) persistLocked(store);
}

void setWithCKey(TWKVStore *store, TWObject *value, const char *key)
{
    if (!store || !key) return;
    TWString *k = TWStringWithCString(key, 0);
    TWKVStoreSetValueForKey(store, k, value);
    TWObjectRelease(k);
}

TWObject *valueForCKey(TWKVStore *store, const char *key, uint32_t type)
{
    if (!store || !key) return nullptr;
    std::lock_guard<std::mutex> guard(store->lock);
    TWObject *v = TWDictionaryObjectForCKey(store->dictionary, key);
    return (v && TWObjectGetType(v) == type) ? v : nullptr;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

bool gcm(bool encrypt, const std::vector<uint8_t> &key, const uint8_t *iv, size_t ivLength, const uint8_t *in,
         size_t length, uint8_t *out, uint8_t *tag)
{
    if (key.size() != 16 || ivLength == 0 || length > INT32_MAX) return false;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(ivLength), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv, encrypt) != 1) {
        TW_LOGE(kTag, "TWKVStore: Failed to setup Cipher.");
        return false;
    }
    if (length && EVP_CipherUpdate(ctx.get(), out, &n, in, int(length)) != 1) return false;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLength), tag) != 1) return false;
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return false;
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLength), tag) != 1) return false;
    return true;
}

}  // namespace

TWKVStore *TWKVStoreCreateWithName(const char *name, bool exploded)
{
    if (!name) return nullptr;
    TWKVStore *store = new TWKVStore;
    store->dictionary = TWDictionaryWithCapacity(0);
    store->name = name;
    store->exploded = exploded;
    return store;
}

TWKVStore *TWKVStoreWithName(const char *name)
{
    TWKVStore *store = TWKVStoreCreateWithName(name, false);
    TWKVStoreRestore(store);
    return store;
}

TWKVStore *TWKVSecureStoreWithName(const char *name) { return TWKVStoreWithName(name); }

TWKVStore *TWKVAsyncStoreWithName(const char *name, TWKVStoreLoadCallback callback, void *context)
{
    TWKVStore *store = TWKVStoreWithName(name);
    if (store && callback) callback(store, context);
    return store;
}

TWKVStore *TWKVStoreExplodedStoreWithName(const char *name)
{
    TWKVStore *store = TWKVStoreCreateWithName(name, true);
    TWKVStoreRestore(store);
    return store;
}

void TWKVStoreDestroy(TWKVStore *store)
{
    if (!store) return;
    {
        std::lock_guard<std::mutex> guard(store->lock);
        TWObjectRelease(store->dictionary);
        store->dictionary = nullptr;
        OPENSSL_cleanse(store->key.data(), store->key.size());
        OPENSSL_cleanse(store->iv.data(), store->iv.size());
    }
    delete store;
}

TWObject *TWKVStoreValueForKey(TWKVStore *store, const TWString *key)
{
    if (!store || !key) return nullptr;
    std::lock_guard<std::mutex> guard(store->lock);
    return TWDictionaryObjectForKey(store->dictionary, key);
}

void TWKVStoreSetValueForKey(TWKVStore *store, TWString *key, TWObject *value)
{
    if (!store || !key) return;
    std::lock_guard<std::mutex> guard(store->lock);
    setLocked(store, key, value);
}

void TWKVStoreClearValueForKey(TWKVStore *store, const TWString *key)
{
    if (!store || !key) return;
    std::lock_guard<std::mutex> guard(store->lock);
    TWDictionaryRemoveObjectForKey(store->dictionary, key);
    if (!store->deferPersist) persistLocked(store);
}

TWArray *TWKVStoreGetKeys(TWKVStore *store)
{
    TWArray *keys = TWArrayWithCapacity(0);
    if (!store) return keys;
    std::lock_guard<std::mutex> guard(store->lock);
    TWDictionaryGetKeys(store->dictionary, keys);
    return keys;
}

TWObject *TWKVStoreStringForCString(TWKVStore *store, const char *key)
{
    if (!store || !key) return nullptr;
    std::lock_guard<std::mutex> guard(store->lock);
    TWObject *v = TWDictionaryObjectForCKey(store->dictionary, key);
    uint32_t type = TWObjectGetType(v);
    return (v && (type == kTWObjectTypeString || type == kTWObjectTypeMutableString ||
                  type == kTWObjectTypeMutableAttributedString))
               ? v
               : nullptr;
}

TWNumber *TWKVStoreNumberForCString(TWKVStore *s, const char *k) { return valueForCKey(s, k, kTWObjectTypeNumber); }
TWDictionary *TWKVStoreDictionaryForCString(TWKVStore *s, const char *k)
{
    return valueForCKey(s, k, kTWObjectTypeDictionary);
}
TWArray *TWKVStoreArrayForCString(TWKVStore *s, const char *k) { return valueForCKey(s, k, kTWObjectTypeArray); }

TWData *TWKVStoreDataForCString(TWKVStore *store, const char *key)
{
    if (!store || !key) return nullptr;
    std::lock_guard<std::mutex> guard(store->lock);
    TWObject *v = TWDictionaryObjectForCKey(store->dictionary, key);
    if (!v) return nullptr;
    if (TWObjectGetType(v) == kTWObjectTypeData) return v;
    if (TWObjectGetType(v) != kTWObjectTypeString) return nullptr;
    // Stored as base64 text: hold the bytes from now on (memory only; the file
    // keeps the same text either way).
    TWData *data = TWDataWithBase64EncodedString(v);
    if (!data) return nullptr;
    TWString *k = TWStringWithCString(key, 0);
    TWDictionarySetObjectForKey(store->dictionary, data, k);
    TWObjectRelease(k);
    TWObjectRelease(data);
    return data;  // the dictionary holds it now
}

void TWKVStoreSetStringForCString(TWKVStore *s, TWObject *v, const char *k) { setWithCKey(s, v, k); }
void TWKVStoreSetNumberForCString(TWKVStore *s, TWNumber *v, const char *k) { setWithCKey(s, v, k); }
void TWKVStoreSetDictionaryForCString(TWKVStore *s, TWDictionary *v, const char *k) { setWithCKey(s, v, k); }
void TWKVStoreSetArrayForCString(TWKVStore *s, TWArray *v, const char *k) { setWithCKey(s, v, k); }
void TWKVStoreSetDataForCString(TWKVStore *s, TWData *v, const char *k) { setWithCKey(s, v, k); }

void TWKVStoreClearValueForCString(TWKVStore *store, const char *key)
{
    if (!store || !key) return;
    TWString *k = TWStringWithCString(key, 0);
    TWKVStoreClearValueForKey(store, k);
    TWObjectRelease(k);
}

void TWKVStoreDeferAutomaticPersist(TWKVStore *store, bool defer)
{
    if (!store) return;
    std::lock_guard<std::mutex> guard(store->lock);
    store->deferPersist = defer;
}

bool TWKVStorePersist(TWKVStore *store)
{
    if (!store) return false;
    std::lock_guard<std::mutex> guard(store->lock);
    return persistLocked(store);
}

void TWKVStoreRestore(TWKVStore *store)
{
    if (!store) return;
    std::lock_guard<std::mutex> guard(store->lock);
    restoreLocked(store);
}

void TWKVStoreSetUseExplodedTree(TWKVStore *store, bool exploded)
{
    if (!store) return;
    std::lock_guard<std::mutex> guard(store->lock);
    if (store->exploded == exploded) return;
    store->exploded = exploded;
    restoreLocked(store);
    persistLocked(store);
}

void TWKVStoreSetAppleSuiteName(const char *suite)
{
    std::lock_guard<std::mutex> guard(g_suiteLock);
    g_suite = suite ? fileNameFor(suite) : std::string();
    if (!g_suite.empty()) g_suite.resize(g_suite.size() - 5);  // no ".json" on a folder
}

const char *TWKVStoreGetDirectory(void)
{
    static thread_local std::string dir;
    dir = configDirectory();
    return dir.c_str();
}

void TWKVStoreSetupSecureStorage(TWKVStore *store, const void *key, int32_t keyLength, const void *iv, int32_t ivLength)
{
    if (!store) return;
    std::lock_guard<std::mutex> guard(store->lock);
    OPENSSL_cleanse(store->key.data(), store->key.size());
    OPENSSL_cleanse(store->iv.data(), store->iv.size());
    store->key.assign(static_cast<const uint8_t *>(key), static_cast<const uint8_t *>(key) + (key ? keyLength : 0));
    store->iv.assign(static_cast<const uint8_t *>(iv), static_cast<const uint8_t *>(iv) + (iv ? ivLength : 0));
}

bool TWKVStoreSetSecureStringForCString(TWKVStore *store, const TWString *text, const char *key)
{
    if (!store || !text || !key) return false;
    const char *plain = TWStringCString(text);
    size_t length = std::strlen(plain);  // up to the first NUL
    std::vector<uint8_t> sealed(kNonceLength + kTagLength + length);
    {
        std::lock_guard<std::mutex> guard(store->lock);
        if (RAND_bytes(sealed.data(), int(kNonceLength)) != 1 ||
            !gcm(true, store->key, sealed.data(), kNonceLength, reinterpret_cast<const uint8_t *>(plain), length,
                 sealed.data() + kNonceLength + kTagLength, sealed.data() + kNonceLength)) {
            TW_LOGE(kTag, "TWKVStore: Failed to seal the value for \"%s\"", key);
            return false;
        }
    }
    size_t encodedLength = 0;
    char *encoded = mvep_base64_encode(sealed.data(), sealed.size(), &encodedLength);
    if (!encoded) return false;
    TWString *value = TWStringWithCString(kSealPrefix, 0);
    TWStringAppendBytes(value, encoded, uint32_t(encodedLength));
    std::free(encoded);
    setWithCKey(store, value, key);
    TWObjectRelease(value);
    return true;
}

namespace {

// The opened value under the key, or NULL; `quiet` for a look that expects
// other values (it logs nothing and leaves a value in the old form as it is).
TWString *openSealed(TWKVStore *store, const char *key, bool quiet)
{
    TWString *value = nullptr;
    {
        // Copied under the lock: another thread may replace (and free) the stored value.
        std::lock_guard<std::mutex> guard(store->lock);
        TWObject *stored = TWDictionaryObjectForCKey(store->dictionary, key);
        if (stored && TWObjectGetType(stored) == kTWObjectTypeString) value = TWStringCopy(stored);
    }
    if (!value) return nullptr;
    std::string text(TWStringCString(value), TWStringGetLength(value));
    TWObjectRelease(value);

    bool current = text.compare(0, sizeof(kSealPrefix) - 1, kSealPrefix) == 0;
    if (current) text.erase(0, sizeof(kSealPrefix) - 1);
    size_t length = 0;
    uint8_t *raw = mvep_base64_decode(text.data(), text.size(), &length);
    size_t header = current ? kNonceLength + kTagLength : kTagLength;
    if (!raw || length < header) {
        std::free(raw);
        if (!quiet) TW_LOGE(kTag, "TWKVStore: Failed to unload secure string.");
        return nullptr;
    }
    std::vector<uint8_t> plain(length - header + 1, 0);
    bool ok;
    {
        std::lock_guard<std::mutex> guard(store->lock);
        if (current)
            ok = gcm(false, store->key, raw, kNonceLength, raw + header, length - header, plain.data(),
                     raw + kNonceLength);
        else
            ok = gcm(false, store->key, store->iv.data(), store->iv.size(), raw + header, length - header,
                     plain.data(), raw);
    }
    std::free(raw);
    if (!ok) {
        if (!quiet) TW_LOGW(kTag, "TWKVStore: the sealed value for \"%s\" did not open", key);
        return nullptr;
    }
    TWString *opened = TWStringWithCString(reinterpret_cast<char *>(plain.data()), uint32_t(plain.size() - 1));
    if (plain.size() == 1) {
        TWObjectRelease(opened);
        opened = TWStringCreate(0);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!current && !quiet) TWKVStoreSetSecureStringForCString(store, opened, key);  // re-seal in the current form
    return opened;
}

}  // namespace

TWString *TWKVStoreGetSecureStringForCString(TWKVStore *store, const char *key)
{
    if (!store || !key) return nullptr;
    return openSealed(store, key, false);
}

bool TWKVStoreHoldsSecureStringForCString(TWKVStore *store, const char *key)
{
    if (!store || !key) return false;
    TWString *opened = openSealed(store, key, true);
    if (!opened) return false;
    if (TWStringGetLength(opened) > 0)
        OPENSSL_cleanse(const_cast<char *>(TWStringCString(opened)), TWStringGetLength(opened));
    TWObjectRelease(opened);
    return true;
}

namespace {

// "gcm2:" and base64 (the padding may be left out) of at least a nonce and a
// tag: what sealing writes, whichever key sealed it.
bool hasSealedForm(const std::string &text)
{
    const size_t prefix = sizeof(kSealPrefix) - 1;
    if (text.compare(0, prefix, kSealPrefix) != 0) return false;
    size_t end = text.size();
    for (int pad = 0; pad < 2 && end > prefix && text[end - 1] == '='; pad++) end--;
    for (size_t i = prefix; i < end; i++) {
        const char ch = text[i];
        const bool digit = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                           ch == '+' || ch == '/';
        if (!digit) return false;
    }
    const size_t digits = end - prefix;
    if (digits % 4 == 1) return false;
    const size_t bytes = digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1);
    return bytes >= kNonceLength + kTagLength;
}

}  // namespace

bool TWKVStoreHoldsSealedValueForCString(TWKVStore *store, const char *key)
{
    if (!store || !key) return false;
    std::string text;
    {
        std::lock_guard<std::mutex> guard(store->lock);
        TWObject *stored = TWDictionaryObjectForCKey(store->dictionary, key);
        if (!stored || TWObjectGetType(stored) != kTWObjectTypeString) return false;
        text.assign(TWStringCString(stored), TWStringGetLength(stored));
    }
    return hasSealedForm(text) || TWKVStoreHoldsSecureStringForCString(store, key);
}
