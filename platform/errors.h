// Internal to platform/: errno is turned into a return code here only.
#pragma once

#include "platform.h"

/// Maps an errno value to the layer's nonzero return code.
APIRET api_error_from_errno(int err);

/// As api_error_from_errno, for a directory that was to be opened or read:
/// one that does not exist or is no directory is a path not found.
APIRET api_error_from_directory_errno(int err);
