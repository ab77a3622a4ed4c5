// Placeholder until the keyboard lands: no key is ever waiting.
#include "platform.h"

APIRET KbdCharIn(KBDKEYINFO *key, USHORT, HKBD) {
    key->chChar = 0;
    key->chScan = 0;
    key->fbStatus = 0;
    return NO_ERROR;
}
