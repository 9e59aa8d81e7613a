#pragma once
#include "bonjour-services/MVBonjourService.h"
