#include "options.h"

#include <cstring>

#include "packwalk.h"
#include "texts.h"

run_options options = {};

const option_row OPTION_ROWS[] = {
    {"--all", nullptr, "also dotfiles and dot directories (never . and ..)",
     &options.all, nullptr},
    {"--keep-going", nullptr,
     "pass over a file that cannot be copied or deleted, and go on",
     &options.keep_going, nullptr},
    {"--only-fragmented", nullptr,
     "rewrite only files that lie in more extents than they need, and "
     "share none",
     &options.only_fragmented, nullptr},
    {"--check", nullptr,
     "tell each file's extents against its best, and change nothing",
     &options.check, nullptr},
    {"--summary", nullptr,
     "print counts and the time taken at the end, on standard error",
     &options.summary, nullptr},
    {"--time-limit", "DURATION",
     "stop after the file in hand once DURATION (seconds, or with m or h) "
     "has passed",
     nullptr, &options.time_limit},
    {"--resume", "FILE",
     "begin after the path that FILE names; where the run stops, write its "
     "last path there",
     nullptr, &options.resume},
    {"--help", nullptr, "print this text", &options.help, nullptr},
    {"--version", nullptr, "print the version", &options.version, nullptr},
};

const std::size_t OPTION_COUNT = sizeof OPTION_ROWS / sizeof OPTION_ROWS[0];

namespace {

// The row whose name is the first `length` bytes of `word`.
const option_row *find_row(const char *word, std::size_t length,
                           const option_row *rows, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (std::strlen(rows[i].name) == length &&
            std::strncmp(rows[i].name, word, length) == 0)
            return &rows[i];
    return nullptr;
}

// One line on standard error: `refusal`, the option as it was `written`,
// and the pointer to --help.
int refuse(const char *refusal, const char *written) {
    console_error_text(refusal);
    console_error_path(written);
    console_error_text(TEXT_SEE_HELP);
    console_error_text("\n");
    return 1;
}

bool is_long_option(const char *arg) {
    return arg[0] == '-' && arg[1] == '-' && arg[2] != '\0';
}

}  // namespace

int take_options(int argc, char *argv[], const option_row *rows,
                 std::size_t count, int *left) {
    int kept = 1;
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (!ended && std::strcmp(arg, "--") == 0) {
            ended = true;
            continue;
        }
        if (ended || !is_long_option(arg)) {
            // Only ever moved toward the front, over what was taken out.
            argv[kept++] = arg;
            continue;
        }
        const char *equals = std::strchr(arg, '=');
        const std::size_t length = equals != nullptr
                                       ? static_cast<std::size_t>(equals - arg)
                                       : std::strlen(arg);
        const option_row *row = find_row(arg, length, rows, count);
        if (row == nullptr) return refuse(TEXT_UNKNOWN_OPTION, arg);
        if (row->value_name == nullptr) {
            if (equals != nullptr)
                return refuse(TEXT_OPTION_TAKES_NO_VALUE, arg);
            *row->flag = true;
        } else if (equals != nullptr) {
            *row->value = equals + 1;
        } else if (i + 1 < argc) {
            *row->value = argv[++i];
        } else {
            return refuse(TEXT_OPTION_NEEDS_VALUE, arg);
        }
    }
    argv[kept] = nullptr;
    *left = kept;
    return 0;
}
