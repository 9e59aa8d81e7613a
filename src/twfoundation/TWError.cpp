#include "twfoundation/TWError.h"

#include <cstdarg>
#include <cstdlib>
#include <cstdio>

#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

struct TWError {
    int32_t code;
    int32_t tag;
    TWString *message;
};

TWError *TWErrorCreate(int32_t tag, int32_t code, const char *message)
{
    auto *e = static_cast<TWError *>(tw::xmalloc(sizeof(TWError)));
    e->code = code;
    e->tag = tag;
    e->message = message ? TWStringWithCString(message, 0) : TWStringEmpty();
    return e;
}

TWError *TWErrorCreateWithFormat(int32_t tag, int32_t code, const char *format, ...)
{
    if (!format) return TWErrorCreate(tag, code, nullptr);
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) text[0] = 0;
    return TWErrorCreate(tag, code, text);
}

void TWErrorDestroy(TWError *error)
{
    if (!error) return;
    TWObjectRelease(error->message);
    std::free(error);
}

int32_t TWErrorGetCode(const TWError *error) { return error ? error->code : 0; }
int32_t TWErrorGetTag(const TWError *error) { return error ? error->tag : 0; }
TWString *TWErrorGetMessage(const TWError *error) { return error ? error->message : TWStringEmpty(); }
const char *TWErrorGetNativeMessage(const TWError *error) { return error ? TWStringCString(error->message) : ""; }

void TWErrorGetAll(const TWError *error, int32_t *tag, int32_t *code, TWString **message)
{
    if (tag) *tag = TWErrorGetTag(error);
    if (code) *code = TWErrorGetCode(error);
    if (message) *message = TWErrorGetMessage(error);
}
