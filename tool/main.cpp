#include <cstdlib>

#include "packwalk.h"

int main(int argc, char *argv[]) {
    // exit, not return: pending output is written out on the way.
    std::exit(run_command_line(argc, argv));
}
