// Umbrella header of the Bonjour services: browsing and registration.
#pragma once
#include "bonjour-services/MVBonjourService.h"
#include "bonjour-services/MVBonjourRegistration.h"
