// Umbrella header of the socket set.
#pragma once

#include "socket-set/TWSocketSet.h"
#include "socket-set/TWSocketSetTLS.h"
#include "socket-set/TWSocketSetRing.h"
#include "socket-set/MVEPHTTPMessage.h"
#include "socket-set/TWSocketSetHTTP.h"
#include "socket-set/TWSocketSetThreadPool.h"
#include "socket-set/ciphers/airplay_cipher.h"
#include "socket-set/ciphers/chacha20_poly1305.h"
