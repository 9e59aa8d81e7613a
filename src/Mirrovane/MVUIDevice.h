// MVUI::MVDevice: the interface side's description of one receiver, made
// from an mDNS discovery dictionary: identity, ports, pairing needs and
// connection flags, with copying, equality by address and an ordering that
// puts connected receivers first. It lives in the namespace MVUI so that it
// and the engine's receiver record (::MVDevice, "mdns/MVDevice.h") can be
// used in one file. Main thread only; no locking.
#pragma once

#include <QString>

#include <cstdint>

#include "twfoundation/TWObject.h"

// The discovery dictionary's keys (immortal constant strings).
TWString *kTWMDNSDeviceAddress();
TWString *kTWMDNSName();
TWString *kTWMDNSDeviceType();
TWString *kTWMDNSAudioPort();
TWString *kTWMDNSMirroringPort();
TWString *kTWMDNSPin();
TWString *kTWMDNSPassword();

namespace MVUI {

class MVDevice {
  public:
    MVDevice() = default;
    // Name, address and device type from the dictionary's required entries,
    // ports and the PIN and password flags from the optional ones; every
    // other property starts at false, 0 or empty. An entry that is missing
    // or not of its type leaves its property at that start value.
    explicit MVDevice(const TWDictionary *dictionary);

    // A copy with the identity, ports, pairing flags, recent, enabled and
    // media-connected flags and the audio state; the audio and video
    // connections and the supported protocols start at false and 0.
    // (Copy construction and assignment keep every property.)
    MVDevice copy() const;

    // True for this very instance, or when this one has an address and the
    // other's is equal; two receivers without address are never equal.
    bool isEqual(const MVDevice &other) const;
    bool operator==(const MVDevice &other) const { return isEqual(other); }

    // True when its audio, video or media connection is up.
    bool isConnected() const { return isAudioConnected_ || isVideoConnected_ || isMediaConnected_; }
    // -1 when this receiver comes first, 1 when the other does, 0 when
    // neither: connected receivers before the others, then by name without
    // regard to case. A strict weak ordering (for std::sort, use lessThan).
    int compare(const MVDevice &other) const;
    static bool lessThan(const MVDevice &a, const MVDevice &b) { return a.compare(b) < 0; }

    int32_t deviceType() const { return deviceType_; }
    void setDeviceType(int32_t value) { deviceType_ = value; }
    const QString &name() const { return name_; }
    void setName(const QString &value) { name_ = value; }
    const QString &address() const { return address_; }
    void setAddress(const QString &value) { address_ = value; }
    bool hasPin() const { return hasPin_; }
    void setHasPin(bool value) { hasPin_ = value; }
    bool hasPassword() const { return hasPassword_; }
    void setHasPassword(bool value) { hasPassword_ = value; }
    int32_t mirroringPort() const { return mirroringPort_; }
    void setMirroringPort(int32_t value) { mirroringPort_ = value; }
    int32_t audioPort() const { return audioPort_; }
    void setAudioPort(int32_t value) { audioPort_ = value; }
    bool isRecentDevice() const { return isRecentDevice_; }
    void setIsRecentDevice(bool value) { isRecentDevice_ = value; }
    bool isAudioEnabled() const { return isAudioEnabled_; }
    void setIsAudioEnabled(bool value) { isAudioEnabled_ = value; }
    bool isVideoEnabled() const { return isVideoEnabled_; }
    void setIsVideoEnabled(bool value) { isVideoEnabled_ = value; }
    bool isAudioConnected() const { return isAudioConnected_; }
    // A change also sets the audio state: 1 when connected, 0 when not; an
    // unchanged value changes nothing.
    void setIsAudioConnected(bool value);
    bool isVideoConnected() const { return isVideoConnected_; }
    void setIsVideoConnected(bool value) { isVideoConnected_ = value; }
    bool isMediaConnected() const { return isMediaConnected_; }
    void setIsMediaConnected(bool value) { isMediaConnected_ = value; }
    // 0 off, 1 on, 2 muted.
    int32_t audioState() const { return audioState_; }
    void setAudioState(int32_t value) { audioState_ = value; }
    int32_t supportedProtocols() const { return supportedProtocols_; }
    void setSupportedProtocols(int32_t value) { supportedProtocols_ = value; }

  private:
    int32_t deviceType_ = 0;
    QString name_;
    QString address_;
    bool hasPin_ = false;
    bool hasPassword_ = false;
    int32_t mirroringPort_ = 0;
    int32_t audioPort_ = 0;
    bool isRecentDevice_ = false;
    bool isAudioEnabled_ = false;
    bool isVideoEnabled_ = false;
    bool isAudioConnected_ = false;
    bool isVideoConnected_ = false;
    bool isMediaConnected_ = false;
    int32_t audioState_ = 0;
    int32_t supportedProtocols_ = 0;
};

} // namespace MVUI
