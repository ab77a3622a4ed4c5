// Internal to platform/: errno is turned into a return code here only.
#pragma once

#include "platform.h"

/// Maps an errno value to the layer's nonzero return code.
APIRET api_error_from_errno(int err);
