// MVBonjourService: publishes this machine's own DNS-SD services (the
// receiver-style AirPlay, RAOP and Cast announcements and any number of
// caller-described records) through the system's mDNS daemon.
#pragma once

#include "twfoundation/TWData.h"
#include "twfoundation/TWDictionary.h"

typedef struct MVBonjourService MVBonjourService;
typedef void (*MVBonjourServiceDidStartCallback)(MVBonjourService *service, void *context);

// Keys of a record description (one TWDictionary per service type).
#define kMVBSPublishNameKey "kMVBSPublishNameKey"
#define kMVBSHostNameKey "kMVBSHostNameKey"
#define kMVBSPortKey "kMVBSPortKey"
#define kMVBSTxtKey "kMVBSTxtKey"
#define kMVBSTxtDictKey "kMVBSTxtDictKey"
#define kMVBSHostKey "kMVBSHostKey"
#define kMVBSDeviceIdKey "kMVBSDeviceIdKey"

void MVBonjourServiceCreate(MVBonjourService **outService);
void MVBonjourServiceDestroy(MVBonjourService *service);
void MVBonjourServiceStart(MVBonjourService *service);
void MVBonjourServiceStop(MVBonjourService *service);

void MVBonjourServiceSetPublishRecords(MVBonjourService *service, TWDictionary *records);
void MVBonjourServiceSetAirPlayDisabled(MVBonjourService *service, bool disabled);
void MVBonjourServiceSetChromecastDisabled(MVBonjourService *service, bool disabled);
void MVBonjourServiceSetName(MVBonjourService *service, const char *name);
void MVBonjourServiceSetUseOnScreenCode(MVBonjourService *service, bool value);
void MVBonjourServiceSetWantsPassword(MVBonjourService *service, bool value);
void MVBonjourServiceSetBroadcastEchoplaneRemote(MVBonjourService *service, bool value);
void MVBonjourServiceSetBroadcastEchoplaneStudent(MVBonjourService *service, bool value);
void MVBonjourServiceSetEchoplaneRemoteVersion(MVBonjourService *service, const char *version);
void MVBonjourServiceSetEchoplaneStudentVersion(MVBonjourService *service, const char *version);
void MVBonjourServiceSetFeaturesMask(MVBonjourService *service, const char *value);
void MVBonjourServiceSetModel(MVBonjourService *service, const char *value);
void MVBonjourServiceSetFlags(MVBonjourService *service, const char *value);
void MVBonjourServiceSetSrcvers(MVBonjourService *service, const char *value);
void MVBonjourServiceSetPublishBothLocalAndAnyInterfaces(MVBonjourService *service, bool value);
void MVBonjourServiceSetDidStartCallback(MVBonjourService *service, MVBonjourServiceDidStartCallback callback,
                                         void *context);

bool MVBonjourServiceGetIsRunning(const MVBonjourService *service);
const char *MVBonjourServiceGetIpAddress(const MVBonjourService *service);
const char *MVBonjourServiceGetDeviceId(const MVBonjourService *service);
TWData *MVBonjourServiceGetAirTunesTXTRecordData(const MVBonjourService *service);
TWData *MVBonjourServiceGetAirPlayTXTRecordData(const MVBonjourService *service);
// New dictionary: service type -> published description of the receiver-style services.
TWDictionary *MVBonjourServiceGetTXTRecords(const MVBonjourService *service);
// New dictionary of every key of the TXT bytes to its value; stops at the
// first item it cannot read.
TWDictionary *MVBonjourServiceGetDictForTXTRecord(const TWData *txt);

// Builds TXT bytes from key/value pairs in order. Refuses (NULL, Error log)
// an item that does not fit the 255-byte item length of a TXT record.
TWData *MVBonjourServiceCreateTXTFromDictionary(const TWDictionary *pairs);
