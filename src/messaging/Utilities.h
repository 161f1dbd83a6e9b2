// Everything the messaging code shares from Messaging::Utilities: registry values, file
// locations, text conversions, the local-cache readers and the policy key names.
#pragma once

#include "messaging/text/LargeText.h"
#include "messaging/cache/MarlLocalCache.h"
#include "messaging/policy/PolicySettingsKeys.h"
#include "messaging/product/SecureKernelObjects.h"
#include "messaging/text/TextConversions.h"
#include "messaging/product/ZelFileSystem.h"
#include "messaging/product/ZelRegistry.h"
