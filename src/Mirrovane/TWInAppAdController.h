// TWInAppAdController: the announcement check. One GET of the announcement
// service's endpoint (https only, certificates checked); when the answer (a
// JSON description, or an array whose first element is one) says to display
// and its image address was not declined before, the display callback gets
// the image address, the size to show it at (-1 when not given), the action
// address and the title. Both addresses must be https addresses, else nothing
// is shown. Declined image addresses (compared without regard to case) are
// kept in the store "com.tarnwick.iaa" under "ads_to_ignore".
//
// The display callback runs on the HTTP client's thread and lends its
// strings for the call. Everything else may be called from any thread, but
// not Destroy from inside the display callback.
#pragma once

#include <cstdint>

#include "twfoundation/TWObject.h"

typedef struct TWInAppAdController TWInAppAdController;

typedef void (*TWInAppAdControllerDisplayAdCallback)(TWInAppAdController *controller, TWString *imageURL,
                                                     int32_t imageHeight, int32_t imageWidth, TWString *actionURL,
                                                     TWString *title, void *context);

// The largest description read; a longer answer is refused.
enum : uint32_t { kTWInAppAdControllerMaxDescriptionBytes = 64 * 1024 };

// A new controller for the application name and the endpoint (the full https
// address of the description); NULL, with an Error line, when either is
// missing or the endpoint is not an https address.
TWInAppAdController *TWInAppAdControllerCreate(TWString *applicationName, TWString *endpoint);
void TWInAppAdControllerSetDisplayAdCallback(TWInAppAdController *controller,
                                             TWInAppAdControllerDisplayAdCallback callback);
void TWInAppAdControllerSetCallbackContext(TWInAppAdController *controller, void *context);
// The CA certificates (PEM text) the service's certificate is checked
// against; NULL or empty: the system's.
void TWInAppAdControllerSetTrustedCertificates(TWInAppAdController *controller, const char *pemBundle);
// Starts one check; false when there is no endpoint.
bool TWInAppAdControllerCheckAds(TWInAppAdController *controller);
// Declines the announcement with this image address (stored at once).
void TWInAppAdControllerIgnoreAd(TWInAppAdController *controller, TWString *imageURL);
// Forgets every declined announcement.
void TWInAppAdControllerClearIgnoredAds(TWInAppAdController *controller);
void TWInAppAdControllerEnableFullAPILogging(TWInAppAdController *controller);
// The host sent in the "Host" header (borrowed).
TWString *TWInAppAdControllerGetHost(TWInAppAdController *controller);
// Cancels a running check (its callbacks have ended when this returns) and
// frees the controller; NULL is ignored.
void TWInAppAdControllerDestroy(TWInAppAdController *controller);
