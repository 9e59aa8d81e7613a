#include "twfoundation/TWDate.h"

#include <openssl/asn1.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "twfoundation/TWNumber.h"
#include "twfoundation/TWObjectInternal.h"
#include "twfoundation/TWString.h"

namespace {

std::mutex g_hookLock;
TWDateTimeOfDayCallback g_hook = nullptr;
void *g_hookContext = nullptr;

bool isDate(const TWObject *o) { return o && o->type == kTWObjectTypeDate; }

TWDate *makeDate(double seconds)
{
    TWObject *d = TWObjectCreate(kTWObjectTypeDate);
    d->u.date = seconds;
    return d;
}

// Whole seconds (rounded down) as a time_t, clamped so that the broken-down
// conversions never see a value they cannot represent.
time_t wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds)) return 0;
    double f = std::floor(seconds);
    if (f < -67768040609740800.0) return time_t(-67768040609740800LL);
    if (f > 67768036191676799.0) return time_t(67768036191676799LL);
    return time_t(f);
}

double fromTm(struct tm *tm, bool utc)
{
    if (utc) return double(timegm(tm));
    tm->tm_isdst = -1;  // the C library decides whether daylight-saving time applies
    return double(mktime(tm));
}

// Reads the five "_"-separated parts of format 8; false for another count.
bool readParts(const char *text, int out[5])
{
    std::vector<std::string> parts;
    std::string current;
    for (const char *p = text;; p++) {
        if (*p == '_' || *p == 0) {
            parts.push_back(current);
            current.clear();
            if (*p == 0) break;
        } else {
            current += *p;
        }
    }
    if (parts.size() != 5) return false;
    for (int i = 0; i < 5; i++) out[i] = std::atoi(parts[size_t(i)].c_str());
    return true;
}

double parse(int format, const char *text)
{
    struct tm tm {};
    switch (format) {
    case kTWDateFormatSeconds: {
        unsigned long long v = 0;
        if (std::sscanf(text, "%llu", &v) != 1) return 0;
        return double(v);
    }
    case kTWDateFormatFractional: {
        double v = 0;
        if (std::sscanf(text, "%lf", &v) != 1) return 0;
        return v;
    }
    case kTWDateFormatLocal:
    case kTWDateFormatUTC:
        if (std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec) != 6)
            return 0;
        break;
    case kTWDateFormatDay:
        if (std::sscanf(text, "%2d/%2d/%4d", &tm.tm_mon, &tm.tm_mday, &tm.tm_year) != 3) return 0;
        break;
    case kTWDateFormatISO8601:
        if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec) != 6)
            return 0;
        break;
    case kTWDateFormatISO8601Millis:
    case kTWDateFormatISO8601MillisUTC: {
        int fraction = 0;
        if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &fraction) != 7)
            return 0;
        break;
    }
    case kTWDateFormatParts: {
        int p[5];
        if (!readParts(text, p)) return 0;
        tm.tm_year = p[0] - 1900;
        tm.tm_mon = p[1];
        tm.tm_mday = p[2];
        tm.tm_hour = p[3];
        tm.tm_min = p[4];
        return fromTm(&tm, true);
    }
    default: return 0;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The forms ending in "Z" name UTC; the others are local times.
    bool utc = format >= kTWDateFormatISO8601 && format <= kTWDateFormatISO8601MillisUTC;
    return fromTm(&tm, utc);
}

}  // namespace

void TWDateSetTimeOfDayCallback(TWDateTimeOfDayCallback callback, void *context)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    g_hook = callback;
    g_hookContext = callback ? context : nullptr;
}

TWDateTimeOfDayCallback TWDateGetTimeOfDayCallback(void)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    return g_hook;
}

void *TWDateGetTimeOfDayCallbackContext(void)
{
    std::lock_guard<std::mutex> guard(g_hookLock);
    return g_hookContext;
}

void TWDateGetTimeOfDay(struct timeval *now)
{
    if (!now) return;
    TWDateTimeOfDayCallback hook;
    void *context;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        hook = g_hook;
        context = g_hookContext;
    }
    if (hook) {
        *now = timeval{};
        hook(now, context);
        return;
    }
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = suseconds_t(ts.tv_nsec / 1000);
}

double TWDateNowDouble(void)
{
    struct timeval now {};
    TWDateGetTimeOfDay(&now);
    return double(now.tv_sec) + double(now.tv_usec) * 1e-6;
}

TWDate *TWDateNow(void) { return makeDate(TWDateNowDouble()); }
TWDate *TWDateCreate(void) { return makeDate(0); }
TWDate *TWDateWithDouble(double seconds) { return makeDate(seconds); }
TWDate *TWDateWithNumber(const TWNumber *number) { return makeDate(TWNumberDoubleValue(number)); }

TWDate *TWDateCopy(const TWDate *date)
{
    if (!isDate(date)) return nullptr;
    return makeDate(date->u.date);
}

TWDate *TWDateWithString(int format, const TWString *string)
{
    const char *text = TWStringCString(string);
    if (!text || format < 0 || format > kTWDateFormatParts) return makeDate(0);
    return makeDate(parse(format, text));
}

TWDate *TWDateWithASN1(const ASN1_TIME *time)
{
    if (!time) return nullptr;
    int type = ASN1_STRING_type(time);
    const unsigned char *p = ASN1_STRING_get0_data(time);
    int length = ASN1_STRING_length(time);
    int yearDigits = type == V_ASN1_UTCTIME ? 2 : type == V_ASN1_GENERALIZEDTIME ? 4 : 0;
    if (!yearDigits || !p || length < yearDigits + 11) return nullptr;
    auto digits = [&](int at, int count) {
        int v = 0;
        for (int i = 0; i < count; i++) {
            if (p[at + i] < '0' || p[at + i] > '9') return -1;
            v = v * 10 + (p[at + i] - '0');
        }
        return v;
    };
    int year = digits(0, yearDigits);
    int at = yearDigits;
    int month = digits(at, 2), day = digits(at + 2, 2), hour = digits(at + 4, 2), minute = digits(at + 6, 2),
        second = digits(at + 8, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || p[at + 10] != 'Z') return nullptr;
    if (yearDigits == 2) year += year < 50 ? 2000 : 1900;
    if (year == 9999 && month == 12 && day == 31 && hour == 23 && minute == 59 && second == 59) return nullptr;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return makeDate(-1);
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return makeDate(double(timegm(&tm)));
}

double TWDateToDouble(const TWDate *date) { return isDate(date) ? date->u.date : 0; }
TWNumber *TWDateToNumber(const TWDate *date) { return TWNumberWithDoubleValue(TWDateToDouble(date)); }
TWNumber *TWDateNowNumber(void) { return TWNumberWithDoubleValue(TWDateNowDouble()); }

ASN1_TIME *TWDateToASN1(const TWDate *date)
{
    if (!isDate(date)) return nullptr;
    return ASN1_TIME_set(nullptr, wholeSeconds(date->u.date));
}

void TWDateCString(const TWDate *date, int format, char *buffer, size_t size)
{
    if (!buffer || size == 0 || format < 0 || format > kTWDateFormatParts) return;
    double seconds = TWDateToDouble(date);
    time_t t = wholeSeconds(seconds);
    struct tm tm {};
    switch (format) {
    case kTWDateFormatSeconds:
        std::snprintf(buffer, size, "%llu", (unsigned long long)(long long)t);
        return;
    case kTWDateFormatFractional: std::snprintf(buffer, size, "%f", seconds); return;
    case kTWDateFormatLocal:
    case kTWDateFormatDay: localtime_r(&t, &tm); break;
    default: gmtime_r(&t, &tm); break;
    }
    int y = tm.tm_year + 1900, mo = tm.tm_mon + 1;
    switch (format) {
    case kTWDateFormatLocal:
    case kTWDateFormatUTC:
        std::snprintf(buffer, size, "%4d-%02d-%02d %02d:%02d:%02d", y, mo, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        break;
    case kTWDateFormatDay: std::snprintf(buffer, size, "%02d/%02d/%4d", mo, tm.tm_mday, y); break;
    case kTWDateFormatISO8601:
        std::snprintf(buffer, size, "%4d-%02d-%02dT%02d:%02d:%02dZ", y, mo, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        break;
    case kTWDateFormatISO8601Millis:
    case kTWDateFormatISO8601MillisUTC:
        std::snprintf(buffer, size, "%4d-%02d-%02dT%02d:%02d:%02d.000Z", y, mo, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        break;
    case kTWDateFormatParts:
        std::snprintf(buffer, size, "%4d_%01d_%01d_%01d_%01d", y, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min);
        break;
    default: break;
    }
}

TWString *TWDateToString(const TWDate *date, int format)
{
    char buffer[2048] = {0};
    TWDateCString(date, format, buffer, sizeof(buffer));
    return TWStringWithCString(buffer, 0);
}

double TWDateDiff(const TWDate *a, const TWDate *b)
{
    if (!isDate(a) || !isDate(b)) return 0;
    return a->u.date - b->u.date;
}

double TWDateDiffFromNow(const TWDate *date) { return TWDateNowDouble() - TWDateToDouble(date); }
double TWDateDoubleDiffFromNow(double seconds) { return TWDateNowDouble() - seconds; }

double TWDateAddSeconds(TWDate *date, double seconds)
{
    if (!isDate(date) || date->constant) return TWDateToDouble(date);
    date->u.date += seconds;
    return date->u.date;
}

double TWDateBuildTime(void) { return 0; }
