/*
 * Runs its checks in a fixed order (empty path, stat, regular file, execute permission) and
 * returns the first failure as text.
 */
#include "support/program_file.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tirko {

std::optional<std::string> whyProgramCannotStart(const std::string& path) {
    struct stat st{};
    if (path.empty()) return "is missing";
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means some part of the path is not a directory, so nothing exists there either.
        if (errno == ENOENT || errno == ENOTDIR) return "is missing";
        return "cannot be reached: " + std::string(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return "is not a file";
    if (::access(path.c_str(), X_OK) != 0) return "is not executable";
    return std::nullopt;
}

}  // namespace tirko
