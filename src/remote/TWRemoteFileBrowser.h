// The remote's file browser. The host half keeps the folder being browsed
// and lists it (names, folders, where symbolic links point); the client half
// asks for listings through the remote-control client.
//
// The host half never changes the process's working directory, and never
// shows or enters hidden entries (names beginning with "."), also when a
// request names one.
#pragma once

#include "twfoundation/TWObject.h"

typedef struct TWRemoteFileBrowserHost TWRemoteFileBrowserHost;
typedef struct TWRemoteFileBrowserClient TWRemoteFileBrowserClient;
typedef struct EPRemoteClient EPRemoteClient;

enum : int {
    kTWRemoteFileBrowserLocationHome = 0,
    kTWRemoteFileBrowserLocationDocuments = 1,
    kTWRemoteFileBrowserLocationMovies = 2,
};

enum : int {
    kTWFileBrowserTypeFile = 0,
    kTWFileBrowserTypeDirectory = 1,
    kTWFileBrowserTypeLink = 2,
};

// ---- host ----

TWRemoteFileBrowserHost *TWRemoteFileBrowserHostCreate(int defaultLocation);
void TWRemoteFileBrowserHostDestroy(TWRemoteFileBrowserHost *host);
// The folder being browsed (the host's; not retained).
TWString *TWRemoteFileBrowserGetCurrentPath(TWRemoteFileBrowserHost *host);
// The path becomes current; one that is not an existing folder gives the
// default location's path.
void TWRemoteFileBrowserSetCurrentPath(TWRemoteFileBrowserHost *host, TWString *path);
// New text: home (0), its Documents (1) or Movies (2) folder, the home folder
// when that does not exist; the working directory without HOME.
TWString *TWRemoteFileBrowserGetPathForDefaultLocation(int location);
// Changes to the folder (absolute, or relative to the current one; "./" is
// dropped) and lists it: a new dictionary. A folder that cannot be entered
// leaves the current one, which is listed again.
TWDictionary *TWRemoteFileBrowserHostCD(TWRemoteFileBrowserHost *host, const char *path);
// A new empty dictionary: the host has no icons to give.
TWDictionary *TWRemoteFileBrowserHostGetIcons(TWRemoteFileBrowserHost *host, TWArray *icons);

// ---- client ----

typedef void (*TWRemoteFileBrowserClientCallback)(TWRemoteFileBrowserClient *browser,
                                                  TWDictionary *dictionary, void *context);

// Registers itself with the remote-control client for listings and icons.
TWRemoteFileBrowserClient *TWRemoteFileBrowserClientCreate(EPRemoteClient *client,
                                                           TWRemoteFileBrowserClientCallback listing,
                                                           TWRemoteFileBrowserClientCallback icons,
                                                           void *context);
void TWRemoteFileBrowserClientDestroy(TWRemoteFileBrowserClient *browser);
void TWRemoteFileBrowserClientCD(TWRemoteFileBrowserClient *browser, const char *path);
void TWRemoteFileBrowserClientLS(TWRemoteFileBrowserClient *browser);
void TWRemoteFileBrowserGetIcons(TWRemoteFileBrowserClient *browser, TWArray *icons);
// The client's listing and icons callbacks (browser is the file-browser client).
void EPRemoteClientHasFileBrowserListings(EPRemoteClient *client, TWDictionary *listing, void *browser);
void EPRemoteClientHasFileBrowserIcons(EPRemoteClient *client, TWDictionary *icons, void *browser);
