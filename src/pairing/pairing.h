// Umbrella header of the pairing component: the SRP-6a layer, Ed25519/X25519,
// HMAC/HKDF-SHA512, the AirPlay pairing identity and store with the legacy
// pairing, PIN pairing, the HomeKit-style pair-setup and pair-verify with
// their key schedule, MFi SAP authentication and the RAOP challenge context.
#pragma once

#include "pairing/AirPlayCurve25519.h"
#include "pairing/AirPlayMFiSAP.h"
#include "pairing/AirPlayPairing.h"
#include "pairing/AirPlayPinPairing.h"
#include "pairing/AirplayHomeKitPairing.h"
#include "pairing/CryptoHKDF.h"
#include "pairing/SRP.h"
#include "pairing/airplay_aes.h"
