// Internal to platform/: the process's write verification flag, set by
// DosSetVerify and read by DosCopy and DosMove.
#pragma once

/// True while DosSetVerify(1) is in force.
bool verify_enabled();
