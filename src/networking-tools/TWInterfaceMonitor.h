// TWInterfaceMonitor: a filtered, ordered list of this machine's interface
// names, and a thread ("Network Monitor") that tells its owner when the
// interfaces change. It listens to the kernel's rtnetlink notices of links
// and addresses (a notice reaches the callback within a fraction of a
// second) and, as a fallback, compares the interfaces every few seconds.
#pragma once

#include "networking-tools/TWNetworkInterface.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWList.h"

typedef struct TWInterfaceMonitor TWInterfaceMonitor;

// Called on the monitor thread, without a lock held, after the interfaces
// changed (or the owner changed the selection). A callback may stop or
// destroy its monitor.
typedef void (*TWInterfaceMonitorCallback)(TWInterfaceMonitor *monitor, void *context);
typedef void (*TWInterfaceMonitorContextFunction)(void *context);

// The fallback comparison runs this often.
enum { kTWInterfaceMonitorPollSeconds = 5 };

// A new monitor, not started.
TWInterfaceMonitor *TWInterfaceMonitorCreate(void);
// Stops a running monitor first (logging that it should have been stopped),
// releases the lists and the context, frees the monitor.
void TWInterfaceMonitorDestroy(TWInterfaceMonitor *monitor);
// Thread control; NULL is ignored (false). Once Stop returns, the callback
// does not run again; a Stop from the callback itself does not wait.
bool TWInterfaceMonitorStart(TWInterfaceMonitor *monitor);
void TWInterfaceMonitorStop(TWInterfaceMonitor *monitor);
bool TWInterfaceMonitorIsStarted(TWInterfaceMonitor *monitor);

// Interface selection (TWArrays of names, retained, or NULL): an interface is
// kept when it is in the include list (or there is none) and not in the
// exclude list; the order list sorts the kept names (listed names first, in
// its order, then the others by name). Changing them counts as a change.
void TWInterfaceMonitorSetInterfaces(TWInterfaceMonitor *monitor, TWArray *include, TWArray *exclude,
                                     TWArray *order);
// True when neither an include nor an exclude list is set.
bool TWInterfaceMonitorUseAllInterfaces(TWInterfaceMonitor *monitor);
// The owner learnt of a change elsewhere: the list is built again and the
// callback runs.
void TWInterfaceMonitorExternalNetworkChanged(TWInterfaceMonitor *monitor);
// The selected names, in order (+1).
TWArray *TWInterfaceMonitorCopyInterfaces(TWInterfaceMonitor *monitor);
// A new list of interface records for the selected names (destroy it with
// TWListDestroyFull(list, TWInterfaceEnumeratorDestroyNetworkInterface)).
TWList *TWInterfaceMonitorGetInterfaceDetails(TWInterfaceMonitor *monitor);
// A new array (+1) of one dictionary per interface: "name" (display name or
// "INVALID NAME"), "id" (name or "INVALID ID"), "isLoopback" (boolean number).
TWArray *TWInterfaceMonitorGetAllInterfaces(void);

// The context passed to the callback. With both functions given, the new
// context is retained, and an old context set with both functions released.
void TWInterfaceMonitorSetCallbackContext(TWInterfaceMonitor *monitor, void *context,
                                          TWInterfaceMonitorContextFunction retain,
                                          TWInterfaceMonitorContextFunction release);
void TWInterfaceMonitorSetDidUpdateInterfacesCallback(TWInterfaceMonitor *monitor,
                                                      TWInterfaceMonitorCallback callback);
