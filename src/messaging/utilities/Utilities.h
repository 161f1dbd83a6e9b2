// Everything the messaging code shares from Messaging::Utilities: registry values, file
// locations, text conversions, the local-cache readers and the policy key names.
#pragma once

#include "messaging/utilities/LargeText.h"
#include "messaging/utilities/MarlLocalCache.h"
#include "messaging/utilities/PolicySettingsKeys.h"
#include "messaging/utilities/SecureKernelObjects.h"
#include "messaging/utilities/TextConversions.h"
#include "messaging/utilities/ZelFileSystem.h"
#include "messaging/utilities/ZelRegistry.h"
