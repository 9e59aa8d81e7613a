// Server-side TLS helpers: a server context from PEM files, and the reader of
// the server name in a ClientHello, which peers of the remote control use to
// carry their session and user as ":"-separated fields.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string_view>

#include "socket-set/TWSocketSetInternal.h"
#include "socket-set/TWSocketSetTLS.h"
#include "twfoundation/logger/TWLog.h"

namespace {

void logQueuedErrors()
{
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        TW_LOGE(SOCKETSET_TAG, "%s", text);
    }
}

} // namespace

SSL_CTX *InitServerCTX(const char *certificateFile, const char *keyFile)
{
    SSLThreadingSetup();
    if (!certificateFile || !certificateFile[0]) {
        TW_LOGE(SOCKETSET_TAG, "No certificate file for the server context");
        return nullptr;
    }
    if (!keyFile || !keyFile[0]) keyFile = certificateFile;
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        TW_LOGE(SOCKETSET_TAG, "Unable to create the server SSL context");
        logQueuedErrors();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(context, certificateFile) != 1) {
        TW_LOGE(SOCKETSET_TAG, "Unable to load the SSL certificate from %s", certificateFile);
    } else if (SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1) {
        TW_LOGE(SOCKETSET_TAG, "Unable to load the SSL private key from %s", keyFile);
    } else if (SSL_CTX_check_private_key(context) != 1) {
        TW_LOGE(SOCKETSET_TAG, "SSL Private key does not match the public certificate");
    } else {
        ERR_clear_error();
        return context;
    }
    logQueuedErrors();
    SSL_CTX_free(context);
    return nullptr;
}

namespace {

enum { kSNIMaxName = 1024 };

struct Field {
    char *buffer;
    size_t size;
};

// A bounds-checked reader over the bytes of one record.
struct Reader {
    const uint8_t *p;
    size_t length, at;
    bool has(size_t n) const { return at <= length && n <= length - at; }
    bool u8(size_t *v)
    {
        if (!has(1)) return false;
        *v = p[at++];
        return true;
    }
    bool u16(size_t *v)
    {
        if (!has(2)) return false;
        *v = size_t(p[at]) << 8 | p[at + 1];
        at += 2;
        return true;
    }
    bool skip(size_t n)
    {
        if (!has(n)) return false;
        at += n;
        return true;
    }
};

int fail(int code, const char *why)
{
    TW_LOGD(SOCKETSET_TAG, "%s", why);
    return code;
}

// Finds the host name of the server-name extension: 0 with name/length set.
int findServerName(const uint8_t *data, size_t length, std::string_view *name)
{
    if (!data || length < 1) return fail(-400, "Insufficient data to be a SSL/TLS handshake");
    if (data[0] != 22) return fail(-401, "Record type was not a SSL/TLS handshake");
    if (length < 43) return fail(-400, "Insufficient data to be a SSL/TLS handshake");
    if (data[5] != 1) return fail(-401, "Handshake Type was not SSL/TLS client hello");
    // Clients put TLS 1.0 in the record header of their first ClientHello
    // and their own version in the hello: both must be SSL 3 / TLS.
    if (data[1] != 3 || data[9] != 3) return fail(-401, "Protocol version mismatch");
    // Only the bytes of this record count.
    size_t record = size_t(data[3]) << 8 | data[4];
    Reader r{data, length < 5 + record ? length : 5 + record, 43};
    size_t n = 0;
    if (!r.u8(&n) || !r.skip(n)) return fail(-401, "Session id runs past the data");
    if (!r.u16(&n) || !r.skip(n)) return fail(-401, "Cipher suites run past the data");
    if (!r.u8(&n) || !r.skip(n)) return fail(-401, "Compression methods run past the data");
    size_t extensions = 0;
    if (!r.u16(&extensions)) return fail(-403, "No extension data segment found, aborting SNI search");
    if (!r.has(extensions)) return fail(-401, "Extensions run past the data");
    Reader e{data, r.at + extensions, r.at};
    while (e.has(4)) {
        size_t type = 0, size = 0;
        e.u16(&type);
        e.u16(&size);
        if (!e.has(size)) return fail(-401, "Extension runs past the data");
        if (type != 0) {
            e.skip(size);
            continue;
        }
        Reader list{data, e.at + size, e.at};
        size_t listLength = 0;
        if (!list.u16(&listLength) || !list.has(listLength))
            return fail(-401, "Server name list runs past the data");
        list.length = list.at + listLength;
        while (list.has(3)) {
            size_t nameType = 0, nameLength = 0;
            list.u8(&nameType);
            list.u16(&nameLength);
            if (!list.has(nameLength)) return fail(-401, "Server name runs past the data");
            if (nameType == 0) {
                if (nameLength > kSNIMaxName) return fail(-401, "Server name too long");
                *name = std::string_view(reinterpret_cast<const char *>(data + list.at), nameLength);
                if (name->find('\0') != std::string_view::npos) return fail(-401, "Server name holds a NUL");
                return 0;
            }
            list.skip(nameLength);
        }
        return fail(-401, "No host name in the server name extension");
    }
    return fail(-401, "No server name extension");
}

int parse(const uint8_t *data, size_t length, Field *fields, int count)
{
    for (int i = 0; i < count; i++)
        if (fields[i].buffer && fields[i].size) fields[i].buffer[0] = 0;
    std::string_view name;
    int result = findServerName(data, length, &name);
    if (result != 0) return result;
    std::string_view parts[7];
    int found = 0;
    for (size_t start = 0; found < 7;) {
        size_t colon = name.find(':', start);
        parts[found++] =
            name.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (found < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
        return fail(-401, "The server name holds no SID+UID+UN");
    TW_LOGD(SOCKETSET_TAG, "SID+UID+UN found, %i fields", found);
    for (int i = 0; i < count && i < found; i++) {
        if (!fields[i].buffer) {
            if (i < 3) return fail(-401, "No buffer for a required field");
            continue;
        }
        if (parts[i].size() + 1 > fields[i].size)
            return fail(-401, "A server name field does not fit its buffer");
    }
    for (int i = 0; i < count && i < found; i++) {
        if (!fields[i].buffer) continue;
        std::memcpy(fields[i].buffer, parts[i].data(), parts[i].size());
        fields[i].buffer[parts[i].size()] = 0;
    }
    return 0;
}

} // namespace

int ParseDataFromTLSSNI(const uint8_t *data, size_t length, char *sid, size_t sidSize, char *uid,
                        size_t uidSize, char *un, size_t unSize, char *field4, size_t field4Size,
                        char *field5, size_t field5Size)
{
    Field fields[] = {
        {sid, sidSize}, {uid, uidSize}, {un, unSize}, {field4, field4Size}, {field5, field5Size}};
    return parse(data, length, fields, 5);
}

int ParseDataFromTLSSNI_2(const uint8_t *data, size_t length, char *sid, size_t sidSize, char *uid,
                          size_t uidSize, char *un, size_t unSize, char *field4, size_t field4Size,
                          char *field5, size_t field5Size, char *field6, size_t field6Size, char *field7,
                          size_t field7Size)
{
    Field fields[] = {{sid, sidSize},       {uid, uidSize},       {un, unSize},        {field4, field4Size},
                      {field5, field5Size}, {field6, field6Size}, {field7, field7Size}};
    return parse(data, length, fields, 7);
}

int ParseDataFromTLSSNI_test(const uint8_t *data, size_t length, char *sid, size_t sidSize, char *uid,
                             size_t uidSize, char *un, size_t unSize, char *field4, size_t field4Size,
                             char *field5, size_t field5Size, char *field6, size_t field6Size, char *field7,
                             size_t field7Size)
{
    return ParseDataFromTLSSNI_2(data, length, sid, sidSize, uid, uidSize, un, unSize, field4, field4Size,
                                 field5, field5Size, field6, field6Size, field7, field7Size);
}
