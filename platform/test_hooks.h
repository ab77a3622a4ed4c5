// Internal to platform/: what tests set to make the layer meet, on demand,
// a failure that the system gives only now and then. Each hook is off (its
// zero value) in a run of the tool.
#pragma once

// ---------------------------------------- finding a parked directory again

/// While nonzero, every attempt to reopen a directory that was parked fails
/// with this errno before anything is opened, as when the process is out of
/// descriptors (EMFILE) or memory just then.
extern int reopen_directory_error;
