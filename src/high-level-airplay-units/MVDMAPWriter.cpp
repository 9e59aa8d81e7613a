#include "high-level-airplay-units/MVDMAPWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "twfoundation/logger/TWLog.h"

static const char *kTag = "MVAUDIO";

namespace {

const MVDMAPChunkType kChunkTypeMap[] = {
    {1, "char", 1},   {3, "short", 2}, {5, "long", 8},     {7, "long long", 8},
    {9, "string", 0}, {10, "date", 4}, {11, "version", 2}, {12, "container", 0},
};

struct CodeRow {
    int type;
    char code[5];
};

// Searched from the top; the first matching row wins, so the second rows of
// "msdc", "mcna" and "asrv" are never reached.
const CodeRow kMapCodes[] = {
    {5, "miid"},  {9, "minm"},  {1, "mikd"},  {7, "mper"},  {12, "mcon"}, {5, "mcti"},  {5, "mpco"},
    {5, "mstt"},  {9, "msts"},  {5, "mimc"},  {5, "mctc"},  {5, "mrco"},  {1, "f?ch"},  {12, "mlcl"},
    {12, "mlit"}, {12, "mbcl"}, {12, "msrv"}, {1, "msau"},  {1, "msas"},  {1, "mslr"},  {11, "mpro"},
    {1, "msal"},  {1, "msup"},  {1, "mspi"},  {1, "msex"},  {1, "msbr"},  {1, "msqy"},  {1, "msix"},
    {1, "msrs"},  {5, "mstm"},  {5, "msdc"},  {10, "mstc"}, {5, "msto"},  {12, "mlog"}, {12, "mudp"},
    {5, "musr"},  {1, "muty"},  {12, "mudi"}, {5, "msdc"},  {12, "mccr"}, {5, "mcnm"},  {9, "mcna"},
    {9, "mcna"},  {3, "mcty"},  {5, "meds"},  {3, "ated"},  {11, "apro"}, {12, "avbd"}, {12, "abro"},
    {12, "adbs"}, {12, "aply"}, {12, "apso"}, {1, "asrv"},  {12, "arif"}, {12, "abal"}, {12, "abar"},
    {12, "abcp"}, {12, "abgn"}, {1, "aePP"},  {9, "asal"},  {9, "asar"},  {3, "asbr"},  {9, "ascm"},
    {1, "asco"},  {9, "ascp"},  {10, "asda"}, {10, "asdm"}, {3, "asdc"},  {3, "asdn"},  {9, "aseq"},
    {9, "asgn"},  {9, "asdt"},  {1, "asrv"},  {5, "assr"},  {5, "assz"},  {5, "asst"},  {5, "assp"},
    {5, "astm"},  {3, "astc"},  {3, "astn"},  {1, "asur"},  {3, "asyr"},  {9, "asfm"},  {1, "asdb"},
    {1, "asdk"},  {9, "asul"},  {3, "asbt"},  {1, "abpl"},  {9, "agrp"},  {5, "ascd"},  {5, "ascs"},
    {1, "apsm"},  {1, "aprm"},  {9, "asct"},  {9, "ascn"},  {9, "aslc"},  {9, "asky"},  {1, "ascr"},
    {1, "asgp"},  {10, "asdr"}, {10, "asdp"}, {1, "ashp"},  {9, "assn"},  {9, "assa"},  {9, "assl"},
    {9, "assu"},  {9, "assc"},  {9, "asss"},  {1, "asbk"},  {5, "asbo"},  {9, "aspu"},  {7, "asai"},
    {7, "asls"},  {9, "asaa"},
};
static_assert(sizeof(kMapCodes) / sizeof(kMapCodes[0]) == 114);

// The type of the 4 bytes at p (not NUL-terminated), -1 when unknown.
int typeOfCodeBytes(const uint8_t *p)
{
    for (const CodeRow &row : kMapCodes)
        if (std::memcmp(row.code, p, 4) == 0) return row.type;
    return -1;
}

bool validCode(const char *code)
{
    return code && std::strlen(code) == 4;
}

long writeChunkHeader(const char *code, size_t valueLength, uint8_t *buffer, size_t capacity, size_t position)
{
    if (!validCode(code) || !buffer || valueLength > UINT32_MAX || position > capacity ||
        capacity - position < 8 + valueLength)
        return -1;
    std::memcpy(buffer + position, code, 4);
    WriteInt(buffer, position + 4, uint32_t(valueLength));
    return long(position + 8);
}

char *copyValue(const uint8_t *p, size_t n)
{
    char *s = static_cast<char *>(std::malloc(n + 1));
    if (!s) return nullptr;
    std::memcpy(s, p, n);
    s[n] = '\0';
    return s;
}

void replace(char **slot, char *value)
{
    std::free(*slot);
    *slot = value;
}

} // namespace

int GetCodeDataType(const char *code)
{
    if (!validCode(code)) return -1;
    return typeOfCodeBytes(reinterpret_cast<const uint8_t *>(code));
}

const MVDMAPChunkType *ChunkTypeFromType(int type)
{
    for (const MVDMAPChunkType &row : kChunkTypeMap)
        if (row.type == type) return &row;
    return nullptr;
}

void WriteInt(uint8_t *buffer, size_t position, uint32_t value)
{
    buffer[position] = uint8_t(value >> 24);
    buffer[position + 1] = uint8_t(value >> 16);
    buffer[position + 2] = uint8_t(value >> 8);
    buffer[position + 3] = uint8_t(value);
}

uint32_t ReadInt(const uint8_t *buffer, size_t position)
{
    return (uint32_t(buffer[position]) << 24) | (uint32_t(buffer[position + 1]) << 16) |
           (uint32_t(buffer[position + 2]) << 8) | uint32_t(buffer[position + 3]);
}

void WriteShort(uint8_t *buffer, size_t position, uint16_t value)
{
    buffer[position] = uint8_t(value >> 8);
    buffer[position + 1] = uint8_t(value);
}

uint16_t ReadShort(const uint8_t *buffer, size_t position)
{
    return uint16_t((buffer[position] << 8) | buffer[position + 1]);
}

void WriteLong(uint8_t *buffer, size_t position, uint64_t value)
{
    WriteInt(buffer, position, uint32_t(value >> 32));
    WriteInt(buffer, position + 4, uint32_t(value));
}

long WriteStringChunk(const char *code, const char *text, uint8_t *buffer, size_t capacity, size_t position)
{
    size_t n = text ? std::strlen(text) : 0;
    long at = writeChunkHeader(code, n, buffer, capacity, position);
    if (at < 0) return -1;
    if (n) std::memcpy(buffer + at, text, n);
    return at + long(n);
}

long WriteCharChunk(const char *code, uint8_t value, uint8_t *buffer, size_t capacity, size_t position)
{
    long at = writeChunkHeader(code, 1, buffer, capacity, position);
    if (at < 0) return -1;
    buffer[at] = value;
    return at + 1;
}

long WriteShortChunk(const char *code, uint16_t value, uint8_t *buffer, size_t capacity, size_t position)
{
    long at = writeChunkHeader(code, 2, buffer, capacity, position);
    if (at < 0) return -1;
    WriteShort(buffer, size_t(at), value);
    return at + 2;
}

long WriteLongChunk(const char *code, uint64_t value, uint8_t *buffer, size_t capacity, size_t position)
{
    long at = writeChunkHeader(code, 4, buffer, capacity, position);
    if (at < 0) return -1;
    WriteInt(buffer, size_t(at), uint32_t(value));
    return at + 4;
}

bool DMAPMetadata(const char *title, const char *artist, const char *album, uint8_t *output, size_t capacity,
                  size_t *outputLength)
{
    if (outputLength) *outputLength = 0;
    uint8_t work[kMVDMAPWorkAreaSize];
    long at = WriteStringChunk("asal", album, work, sizeof(work), 0);
    if (at >= 0) at = WriteStringChunk("asar", artist, work, sizeof(work), size_t(at));
    if (at >= 0) at = WriteStringChunk("minm", title, work, sizeof(work), size_t(at));
    if (at < 0) {
        TW_LOGW(kTag, "DMAP song information does not fit %zu bytes; not written.", sizeof(work));
        return false;
    }
    size_t inner = size_t(at);
    if (!output || capacity < inner + 8) {
        TW_LOGW(kTag, "DMAP song information needs %zu bytes, the output has %zu.", inner + 8, capacity);
        return false;
    }
    std::memcpy(output, "mlit", 4);
    WriteInt(output, 4, uint32_t(inner));
    std::memcpy(output + 8, work, inner);
    if (outputLength) *outputLength = inner + 8;
    return true;
}

char *DMAPReadAirPlaySongInfo(const uint8_t *data, size_t length, char **artist, char **album, char **title)
{
    char *found[3] = {nullptr, nullptr, nullptr}; // artist, album, title
    if (artist) *artist = nullptr;
    if (album) *album = nullptr;
    if (title) *title = nullptr;
    if (!data || length < 13 || typeOfCodeBytes(data) != kMVDMAPTypeContainer) return nullptr;
    // The walk stays inside the container when it says it is shorter than the data.
    size_t end = length;
    uint32_t declared = ReadInt(data, 4);
    if (size_t(declared) + 8 < end) end = size_t(declared) + 8;
    size_t offset = 8;
    while (offset + 4 < end) {
        int type = typeOfCodeBytes(data + offset);
        if (type < 0) {
            offset += 4;
            continue;
        }
        if (end - offset < 8) break;
        size_t n = ReadInt(data, offset + 4);
        if (n > end - offset - 8) break;
        const uint8_t *code = data + offset;
        if (type == kMVDMAPTypeString && n > 0) {
            int slot = std::memcmp(code, "asar", 4) == 0   ? 0
                       : std::memcmp(code, "asal", 4) == 0 ? 1
                       : std::memcmp(code, "minm", 4) == 0 ? 2
                                                           : -1;
            if (slot >= 0) replace(&found[slot], copyValue(data + offset + 8, n));
        }
        offset += 8 + n;
    }
    char **outs[3] = {artist, album, title};
    for (int i = 0; i < 3; i++) {
        if (outs[i])
            *outs[i] = found[i];
        else if (i != 2)
            std::free(found[i]);
    }
    // Without a title output the title is still answered: the caller owns it.
    return found[2];
}

void DMAPRead(const uint8_t *data, size_t length)
{
    if (!data || length < 8 || typeOfCodeBytes(data) != kMVDMAPTypeContainer) return;
    std::printf("We got a container: %.4s length: %u\n", reinterpret_cast<const char *>(data),
                ReadInt(data, 4));
    size_t offset = 8;
    while (offset + 4 < length) {
        int type = typeOfCodeBytes(data + offset);
        if (type < 0) {
            offset += 4;
            continue;
        }
        if (length - offset < 8) break;
        size_t n = ReadInt(data, offset + 4);
        if (n > length - offset - 8) break;
        const MVDMAPChunkType *row = ChunkTypeFromType(type);
        std::printf("Got code: %.4s with chunk type: %s and length: %zu\n",
                    reinterpret_cast<const char *>(data + offset), row ? row->name : "?", n);
        if (type == kMVDMAPTypeString)
            std::printf("string value: %.*s\n", int(n < 2048 ? n : 2048),
                        reinterpret_cast<const char *>(data + offset + 8));
        offset += 8 + n;
    }
}

void PrintDMAP(const uint8_t *data, size_t length)
{
    if (!data) return;
    char text[10008];
    size_t n = length < 10007 ? length : 10007;
    for (size_t i = 0; i < n; i++)
        text[i] = data[i] ? char(data[i]) : '|';
    text[n] = '\0';
    std::printf("DMap: %s\n", text);
}
