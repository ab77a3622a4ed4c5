#include "terminal/key_sequence.h"

namespace {

// No key a terminal sends is longer; anything longer is cut here so that a
// stream of stray bytes cannot hold keys back.
constexpr std::size_t LONGEST_SEQUENCE = 32;

bool parameter_or_intermediate(unsigned char b) {
    return b >= 0x20 && b <= 0x3f;
}
bool final_byte(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

// ESC [ or ESC O, then parameters and intermediates, then one final byte.
// A byte that cannot continue the sequence ends it before itself, so it
// becomes a keystroke of its own.
std::size_t control_sequence(const unsigned char *bytes, std::size_t count,
                             std::size_t start, bool final) {
    std::size_t i = start;
    while (i < count && i < LONGEST_SEQUENCE &&
           parameter_or_intermediate(bytes[i]))
        ++i;
    if (i == LONGEST_SEQUENCE) return i;
    if (i < count) return final_byte(bytes[i]) ? i + 1 : i;
    return final ? count : 0;
}

}  // namespace

std::size_t keystroke_length(const unsigned char *bytes, std::size_t count,
                             bool final) {
    if (bytes[0] != KEY_ESC) return 1;
    if (count == 1) return final ? 1 : 0;
    const unsigned char second = bytes[1];
    // Escape pressed twice: the first is a keystroke of its own.
    if (second == KEY_ESC) return 1;
    if (second == '[') {
        // The Linux console's F1 to F5: ESC [ [ and one letter.
        if (count > 2 && bytes[2] == '[') {
            if (count > 3) return 4;
            return final ? count : 0;
        }
        return control_sequence(bytes, count, 2, final);
    }
    if (second == 'O') return control_sequence(bytes, count, 2, final);
    // Alt with a key: ESC and the key's byte.
    return 2;
}
