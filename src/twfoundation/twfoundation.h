// Umbrella header of the foundation library.
#pragma once

#include "twfoundation/TWObject.h"
#include "twfoundation/TWRange.h"
#include "twfoundation/TWNumber.h"
#include "twfoundation/TWString.h"
#include "twfoundation/TWMutableString.h"
#include "twfoundation/TWData.h"
#include "twfoundation/TWArray.h"
#include "twfoundation/TWDictionary.h"
#include "twfoundation/logger/TWLog.h"
#include "twfoundation/TWList.h"
#include "twfoundation/timer/TWTimestamp.h"
#include "twfoundation/timer/TWTimer.h"
#include "twfoundation/compatibility/TWCompatibility.h"
