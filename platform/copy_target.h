// Internal to platform/: the target that the last successful DosCopy left.
// Until the swap begins it is still disposable and a fatal signal removes
// it; once the original is deleted (or the copy renamed) it holds the only
// data and must be forgotten.
#pragma once

/// Forgets the target of the last copy: a fatal signal no longer removes
/// it. Called by every successful DosDelete and DosMove.
void copy_target_forget();
