// Inside a private network namespace: the ports the kernel picks by itself
// (a connect()'s source port, a bind to port 0) come from 56000-65535, above
// every fixed port that the engine and the test peers listen on (AirPlay's
// 47000 and 49192, the timing ports 51965 and 54460, TSP's 55200, ...).
// In the kernel's default range, 32768-60999, a test that polls such a port
// before its server listens can be given that very port as its own source
// and connect to itself: the poll then sees a server that is not there, and
// the server's own bind fails with "Address already in use" while the poll's
// socket holds the port (shairport-sync then listens on IPv6 only, and every
// IPv4 connection to it is refused). The setting belongs to the namespace.
// scripts/test-env/netns sets the same range.
#pragma once

#include <fstream>

inline bool UseHighEphemeralPorts()
{
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "56000 65535\n";
    range.flush();
    return bool(range);
}
