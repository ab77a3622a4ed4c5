/*
 * Polls the keyboard between entries so a run can stop early.
 */
#include "packwalk.h"

int escape_flag = 0;

int escape_pressed() {
    KBDKEYINFO key{};
    KbdCharIn(&key, IO_NOWAIT, 0);
    // Any other key read here is dropped.
    if ((key.fbStatus & KBDTRF_FINAL_CHAR_IN) != 0 && key.chChar == 27) {
        escape_flag = 1;
        return 1;
    }
    return 0;
}
