// TWDate: wall-clock time as seconds since 1970-01-01 00:00:00 UTC (a double),
// with the program-wide time-of-day source that every "now" reads.
#pragma once

#include <cstddef>
#include <sys/time.h>

#include "twfoundation/TWObject.h"

typedef struct asn1_string_st ASN1_TIME;

// Fills `now` (seconds and microseconds) and receives the installed context.
typedef void (*TWDateTimeOfDayCallback)(struct timeval *now, void *context);

enum : int {
    kTWDateFormatSeconds = 0,         // "%llu" whole seconds
    kTWDateFormatFractional = 1,      // "%f" seconds
    kTWDateFormatLocal = 2,           // "YYYY-MM-DD hh:mm:ss", local time
    kTWDateFormatUTC = 3,             // the same pattern in UTC (read back as local time)
    kTWDateFormatDay = 4,             // "MM/DD/YYYY", local
    kTWDateFormatISO8601 = 5,         // "YYYY-MM-DDThh:mm:ssZ"
    kTWDateFormatISO8601Millis = 6,   // "YYYY-MM-DDThh:mm:ss.000Z"
    kTWDateFormatISO8601MillisUTC = 7,
    kTWDateFormatParts = 8,           // "year_month0_day_hour_minute", UTC
};

TWDate *TWDateNow(void);
TWDate *TWDateCreate(void);
TWDate *TWDateWithDouble(double seconds);
TWDate *TWDateWithNumber(const TWNumber *number);
TWDate *TWDateCopy(const TWDate *date);
TWDate *TWDateWithString(int format, const TWString *string);
// NULL for a time that cannot be read or that never expires (9999-12-31 23:59:59).
TWDate *TWDateWithASN1(const ASN1_TIME *time);
double TWDateToDouble(const TWDate *date);
TWNumber *TWDateToNumber(const TWDate *date);
TWNumber *TWDateNowNumber(void);
double TWDateNowDouble(void);
// New OpenSSL time of the whole seconds; the caller frees it with ASN1_TIME_free.
ASN1_TIME *TWDateToASN1(const TWDate *date);
void TWDateCString(const TWDate *date, int format, char *buffer, size_t size);
TWString *TWDateToString(const TWDate *date, int format);
double TWDateDiff(const TWDate *a, const TWDate *b);
double TWDateDiffFromNow(const TWDate *date);
double TWDateDoubleDiffFromNow(double seconds);
double TWDateAddSeconds(TWDate *date, double seconds);
double TWDateBuildTime(void);

void TWDateSetTimeOfDayCallback(TWDateTimeOfDayCallback callback, void *context);
TWDateTimeOfDayCallback TWDateGetTimeOfDayCallback(void);
void *TWDateGetTimeOfDayCallbackContext(void);
void TWDateGetTimeOfDay(struct timeval *now);
