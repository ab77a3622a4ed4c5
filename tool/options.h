// The long options: one row each. A row names the option, says whether it
// takes a value, gives its line of --help and the field of the run's
// options (packwalk.h) that it sets. The command line is looked at through
// this table alone, so an option is added by adding its row and its field.
#pragma once

#include <cstddef>

struct option_row {
    const char *name;        ///< as it is written, "--all"
    const char *value_name;  ///< its value in --help ("FILE"), or nullptr
                             ///< when it takes none
    const char *help;        ///< its line of --help, after the name
    bool *flag;              ///< set by an option without a value
    const char **value;      ///< receives the value of one that takes it
};

/// The options of packwalk, in the order --help lists them.
extern const option_row OPTION_ROWS[];
extern const std::size_t OPTION_COUNT;

/// Takes the long options out of `argv[1]`..`argv[argc - 1]` by the
/// `count` rows of `rows`: anywhere on the line, as "--name", "--name
/// VALUE" or "--name=VALUE"; "--" ends them and is taken out too. What is
/// left is moved to the front, after `argv[0]`, in its order, and its new
/// count is returned in `*left`. A value stays where it is in the argument
/// vector. Returns 0, or 1 after one line on standard error that names an
/// option that is not in the table, one that takes no value and was given
/// one, or one that lacks its value.
int take_options(int argc, char *argv[], const option_row *rows,
                 std::size_t count, int *left);
