// The process-wide logger: levels, component tags, and the callback, console,
// file and system-log outputs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef uint32_t TWLogLevel;

enum : uint32_t {
    kTWLogLevelTrace = 50,
    kTWLogLevelVerbose = 100,
    kTWLogLevelDebug = 200,
    kTWLogLevelInfo = 300,
    kTWLogLevelWarning = 400,
    kTWLogLevelError = 500,
};

typedef void (*TWLogCallback)(TWLogLevel level, const char *tag, const char *message, void *context);
typedef void (*TWLogFormatter)(char *output, size_t capacity, const char *input);

void TWLog(TWLogLevel level, const char *tag, uint32_t line, const char *file, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void TWLogVA(TWLogLevel level, const char *tag, uint32_t line, const char *file, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));

// Sets the callback that gets every line (NULL: none). Once it returned, no
// line reaches the callback it replaced, nor its context: lines that other
// threads were handing to it have ended (a switch made from inside a
// callback does not wait for them).
void TWLogEnableCallbackOutput(TWLogCallback callback, void *context);
void TWLogEnableConsoleOutput(void);
void TWLogEnableFileOutput(const char *directory, const char *name);
void TWLogSetFileOutputDisabled(bool disabled);
void TWLogEnableSystemOutput(void);
void TWLogSetFrontMatter(const char *text);
void TWLogStart(TWLogLevel level);
void TWLogUpdateLevel(TWLogLevel level);
TWLogLevel TWLogGetLevel(void);
char *TWLogGetLogFileContent(void);
const char *TWLogLevelToString(TWLogLevel level);
char TWLogLevelToID(TWLogLevel level);

const char *TWLogFormatDeviceID(const char *text);
const char *TWLogFormatDeviceName(const char *text);
const char *TWLogFormatIP(const char *text);
const char *TWLogFormatMAC(const char *text);
void TWLogSetDeviceIDFormatter(TWLogFormatter formatter);
void TWLogSetDeviceNameFormatter(TWLogFormatter formatter);
void TWLogSetIPFormatter(TWLogFormatter formatter);
void TWLogSetMACFormatter(TWLogFormatter formatter);

// Ready-made hooks (none is installed by default). The first writes the Pin
// Link code of a dotted IPv4 address, the second the base64 text of the
// SHA-256 digest of the text (44 characters); both zero-fill the output for
// an empty or NULL text, and for an address they cannot code.
void TWLogDefaultFormatIPAddress(char *output, size_t capacity, const char *text);
void TWLogDefaultSHA256Hash(char *output, size_t capacity, const char *text);

// Shorthands that fill in the source position: TW_LOGW("TAG", "fmt", ...).
#define TW_LOG_AT(level, tag, ...) TWLog((level), (tag), __LINE__, __FILE__, __VA_ARGS__)
#define TW_LOGT(tag, ...) TW_LOG_AT(kTWLogLevelTrace, tag, __VA_ARGS__)
#define TW_LOGV(tag, ...) TW_LOG_AT(kTWLogLevelVerbose, tag, __VA_ARGS__)
#define TW_LOGD(tag, ...) TW_LOG_AT(kTWLogLevelDebug, tag, __VA_ARGS__)
#define TW_LOGI(tag, ...) TW_LOG_AT(kTWLogLevelInfo, tag, __VA_ARGS__)
#define TW_LOGW(tag, ...) TW_LOG_AT(kTWLogLevelWarning, tag, __VA_ARGS__)
#define TW_LOGE(tag, ...) TW_LOG_AT(kTWLogLevelError, tag, __VA_ARGS__)
