#include <cstdlib>
#include <cstring>
#include <string>

#include "twfoundation/TWMutableString.h"
#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

using namespace tw;

namespace {

bool isMutable(const TWObject *o) { return o && o->type == kTWObjectTypeMutableString; }

// Installs `text` as the new content: built aside (the scratch buffer's role),
// then copied back into the text buffer, which grows in 1024-byte steps when
// the string may grow. False when a fixed-size string cannot hold it.
bool install(TWObject *o, const std::string &text)
{
    auto &m = o->u.mstring;
    if (text.size() + 1 > m.size) {
        if (m.fixedSize) return false;
        uint32_t size = grownCapacity(m.length, m.size, text.size() - m.length, 1);
        if (size == 0) return false;
        m.text = static_cast<char *>(xrealloc(m.text, size));
        m.scratch = static_cast<char *>(xrealloc(m.scratch, size));
        m.size = size;
    }
    std::memset(m.text, 0, m.size);
    std::memcpy(m.text, text.data(), text.size());
    m.length = uint32_t(text.size());
    m.text[m.length] = 0;
    std::memset(m.scratch, 0, m.size);
    return true;
}

std::string current(const TWObject *o) { return std::string(o->u.mstring.text, o->u.mstring.length); }

}  // namespace

TWMutableString *TWStringCreateMutable(uint32_t size)
{
    TWObject *o = TWObjectCreate(kTWObjectTypeMutableString);
    auto &m = o->u.mstring;
    m.fixedSize = size;
    m.size = size ? size : 8192;
    m.text = static_cast<char *>(xcalloc(m.size, 1));
    m.scratch = static_cast<char *>(xcalloc(m.size, 1));
    return o;
}

const char *TWMutableStringCString(const TWMutableString *s) { return isMutable(s) ? s->u.mstring.text : "(null)"; }

uint32_t TWMutableStringGetLength(const TWMutableString *s) { return isMutable(s) ? s->u.mstring.length : 0; }

bool TWMutableStringInsertCString(TWMutableString *s, const char *text, uint32_t index)
{
    if (!isMutable(s) || !text || index > s->u.mstring.length) return false;
    std::string t = current(s);
    t.insert(index, text);
    return install(s, t);
}

bool TWMutableStringInsertTWString(TWMutableString *s, const TWString *text, uint32_t index)
{
    return text && TWMutableStringInsertCString(s, TWStringCString(text), index);
}

bool TWMutableStringDelete(TWMutableString *s, uint32_t location, uint32_t length)
{
    return TWMutableStringReplace(s, location, length, "");
}

bool TWMutableStringReplace(TWMutableString *s, uint32_t location, uint32_t length, const char *text)
{
    if (!isMutable(s)) return false;
    uint32_t n = s->u.mstring.length;
    if (location > n || length > n - location) return false;
    std::string t = current(s);
    t.replace(location, length, text ? text : "");
    return install(s, t);
}

bool TWMutableStringReplaceWithTWString(TWMutableString *s, uint32_t location, uint32_t length, const TWString *text)
{
    return TWMutableStringReplace(s, location, length, text ? TWStringCString(text) : "");
}

bool TWMutableStringReplaceOccurancesOfStringWithString(TWMutableString *s, const char *target, const char *replacement)
{
    if (!isMutable(s) || !target || !*target) return false;
    TWString *replaced = TWStringByReplacingOccurrancesOfString(s->u.mstring.text, target, replacement);
    if (!replaced) return false;
    bool ok = install(s, std::string(TWStringCString(replaced), TWStringGetLength(replaced)));
    TWObjectRelease(replaced);
    return ok;
}

TWMutableString *TWMutableStringCopy(const TWMutableString *) { return nullptr; }
