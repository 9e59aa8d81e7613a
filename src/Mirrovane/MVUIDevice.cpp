#include "Mirrovane/MVUIDevice.h"

#include "twfoundation/TWDictionary.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"

TWString *kTWMDNSDeviceAddress() { return TWSTR("kTWMDNSDeviceAddress"); }
TWString *kTWMDNSName() { return TWSTR("kTWMDNSName"); }
TWString *kTWMDNSDeviceType() { return TWSTR("kTWMDNSDeviceType"); }
TWString *kTWMDNSAudioPort() { return TWSTR("kTWMDNSAudioPort"); }
TWString *kTWMDNSMirroringPort() { return TWSTR("kTWMDNSMirroringPort"); }
TWString *kTWMDNSPin() { return TWSTR("kTWMDNSPin"); }
TWString *kTWMDNSPassword() { return TWSTR("kTWMDNSPassword"); }

namespace {

const TWObject *EntryOfType(const TWDictionary *dictionary, TWString *key, uint32_t type)
{
    const TWObject *value = dictionary ? TWDictionaryObjectForKey(dictionary, key) : nullptr;
    return value && TWObjectGetType(value) == type ? value : nullptr;
}

bool ReadString(const TWDictionary *dictionary, TWString *key, QString *out)
{
    const TWObject *value = EntryOfType(dictionary, key, kTWObjectTypeString);
    if (value) *out = QString::fromUtf8(TWStringCString(value));
    return value != nullptr;
}

const TWObject *Number(const TWDictionary *dictionary, TWString *key)
{
    return EntryOfType(dictionary, key, kTWObjectTypeNumber);
}

} // namespace

namespace MVUI {

MVDevice::MVDevice(const TWDictionary *dictionary)
{
    ReadString(dictionary, kTWMDNSDeviceAddress(), &address_);
    ReadString(dictionary, kTWMDNSName(), &name_);
    if (const TWObject *type = Number(dictionary, kTWMDNSDeviceType())) deviceType_ = TWNumberSInt32Value(type);
    if (const TWObject *port = Number(dictionary, kTWMDNSAudioPort())) audioPort_ = TWNumberSInt32Value(port);
    if (const TWObject *port = Number(dictionary, kTWMDNSMirroringPort())) mirroringPort_ = TWNumberSInt32Value(port);
    if (const TWObject *pin = Number(dictionary, kTWMDNSPin())) hasPin_ = TWNumberBoolValue(pin);
    if (const TWObject *password = Number(dictionary, kTWMDNSPassword())) hasPassword_ = TWNumberBoolValue(password);
}

MVDevice MVDevice::copy() const
{
    MVDevice copy;
    copy.deviceType_ = deviceType_;
    copy.name_ = name_;
    copy.address_ = address_;
    copy.audioPort_ = audioPort_;
    copy.mirroringPort_ = mirroringPort_;
    copy.hasPassword_ = hasPassword_;
    copy.hasPin_ = hasPin_;
    copy.isRecentDevice_ = isRecentDevice_;
    copy.isAudioEnabled_ = isAudioEnabled_;
    copy.isVideoEnabled_ = isVideoEnabled_;
    copy.isMediaConnected_ = isMediaConnected_;
    copy.audioState_ = audioState_;
    return copy;
}

bool MVDevice::isEqual(const MVDevice &other) const
{
    if (this == &other) return true;
    return !address_.isEmpty() && address_ == other.address_;
}

int MVDevice::compare(const MVDevice &other) const
{
    const bool mine = isConnected(), theirs = other.isConnected();
    if (mine != theirs) return mine ? -1 : 1;
    const int byName = name_.compare(other.name_, Qt::CaseInsensitive);
    return byName < 0 ? -1 : byName > 0 ? 1 : 0;
}

void MVDevice::setIsAudioConnected(bool value)
{
    if (value == isAudioConnected_) return;
    isAudioConnected_ = value;
    audioState_ = value ? 1 : 0;
}

} // namespace MVUI
