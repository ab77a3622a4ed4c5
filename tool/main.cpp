#include <cstdlib>

#include "console_lines.h"
#include "directory_storage.h"
#include "packwalk.h"
#include "texts.h"

int main(int argc, char *argv[]) {
    // The deepest descent that a path can reach must not run out of stack,
    // whatever the process's stack limit.
    int code = run_on_stack(STACK_NEEDED, run_command_line, argc, argv);
    if (code < 0) {
        print_line(TEXT_NO_MEMORY);
        code = 1;
    }
    // Whatever the run did, output that was lost makes it a failure.
    if (console_close(TEXT_CAUSE_PREFIX) != NO_ERROR) code = 1;
    return code;
}
