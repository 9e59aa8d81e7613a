#include "twfoundation/TWTLV.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "twfoundation/logger/TWLog.h"

static const char *kTag = "TWCORE";

bool TWTLVEncode(TWTLVBuffer *buffer, uint8_t type, uint32_t length, const void *value)
{
    length &= 0xFFFF;
    if (!buffer || length == 0) return true;
    if (!value || buffer->length < 0) return false;
    size_t fragments = (length + 254) / 255;
    size_t total = size_t(buffer->length) + length + 2 * fragments;
    if (total > INT32_MAX) return false;
    uint8_t *grown = static_cast<uint8_t *>(std::realloc(buffer->bytes, total));
    if (!grown) return false;
    buffer->bytes = grown;
    const uint8_t *in = static_cast<const uint8_t *>(value);
    uint8_t *out = grown + buffer->length;
    for (uint32_t done = 0; done < length;) {
        uint32_t piece = length - done < 255 ? length - done : 255;
        *out++ = type;
        *out++ = uint8_t(piece);
        std::memcpy(out, in + done, piece);
        out += piece;
        done += piece;
    }
    buffer->length = int32_t(total);
    return true;
}

static void destroyItem(void *data, uint64_t)
{
    TWTLVItem *item = static_cast<TWTLVItem *>(data);
    if (!item) return;
    std::free(item->value);
    std::free(item);
}

TWList *TWTLVDecode(const void *bytes, uint32_t length)
{
    if (!bytes || length == 0) return nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    TWList *list = nullptr;
    uint32_t offset = 0;
    while (offset < length) {
        if (length - offset < 2 || p[offset + 1] > length - offset - 2) {
            TW_LOGW(kTag, "TLV8 item at %u runs past the end of %u bytes", offset, length);
            TWTLVDestroyList(list);
            return nullptr;
        }
        uint8_t type = p[offset];
        std::vector<uint8_t> value(p + offset + 2, p + offset + 2 + p[offset + 1]);
        bool full = p[offset + 1] == 255;
        offset += 2 + p[offset + 1];
        // A 255-byte fragment continues in the following items of the same type.
        while (full && length - offset >= 2 && p[offset] == type) {
            uint8_t piece = p[offset + 1];
            if (piece > length - offset - 2) {
                TW_LOGW(kTag, "TLV8 fragment at %u runs past the end of %u bytes", offset, length);
                TWTLVDestroyList(list);
                return nullptr;
            }
            if (value.size() + piece > 0xFFFF) {
                TW_LOGW(kTag, "TLV8 value of type %u is longer than 65535 bytes", type);
                TWTLVDestroyList(list);
                return nullptr;
            }
            value.insert(value.end(), p + offset + 2, p + offset + 2 + piece);
            offset += 2 + piece;
            full = piece == 255;
        }
        TWTLVItem *item = static_cast<TWTLVItem *>(std::calloc(1, sizeof(TWTLVItem)));
        if (!item) {
            TWTLVDestroyList(list);
            return nullptr;
        }
        item->type = type;
        item->length = uint16_t(value.size());
        item->value = static_cast<uint8_t *>(std::malloc(value.size() ? value.size() : 1));
        if (!item->value) {
            std::free(item);
            TWTLVDestroyList(list);
            return nullptr;
        }
        if (!value.empty()) std::memcpy(item->value, value.data(), value.size());
        list = TWListAppend(list, item, sizeof(TWTLVItem));
    }
    return list;
}

TWTLVItem *TWTLVListGetContextForTag(TWList *list, uint8_t type)
{
    for (TWList *node = TWListFirst(list); node; node = node->next) {
        TWTLVItem *item = static_cast<TWTLVItem *>(node->data);
        if (item && item->type == type) return item;
    }
    return nullptr;
}

void TWTLVDestroyList(TWList *list) { TWListDestroyFull(list, destroyItem); }
