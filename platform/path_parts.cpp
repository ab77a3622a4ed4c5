/*
 * Splits "a/b" into "a/" and "b"; a bare "b" gets directory ".".
 */
#include "path_parts.h"

#include <cstring>

path_parts split_path(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return {".", path};
    return {std::string(path, slash + 1), slash + 1};
}
