// Receiver records and their discovery by mDNS.
#pragma once

#include "mdns/MVDevice.h"
#include "mdns/TWMDNSDirectQuery.h"
#include "mdns/TWMDNSEnumerate.h"
