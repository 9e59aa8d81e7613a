// What tests may reach of the TSP channel beyond its public calls.
#pragma once

#include "tarnwick-streaming-protocol/TSPChannel.h"

// Tests only: called with the channel and the context on the timer's thread
// each time the connect timeout fires, before the firing decides whether the
// time has run out (NULL: nothing is called), so that a test can hold a
// firing while the server takes a newer client.
void _TSPChannelSetConnectTimeoutHookForTesting(TSPChannel *channel, TSPChannelContextCallback hook, void *context);
