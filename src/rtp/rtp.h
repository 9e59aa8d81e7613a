// Umbrella header of RTP/RTCP and Cast streaming.
#pragma once

#include "rtp/CastRTPInboundStream.h"
#include "rtp/CastRTPSourceStream.h"
#include "rtp/RTCPPacket.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPBytes.h"
