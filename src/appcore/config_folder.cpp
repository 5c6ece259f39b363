#include "appcore/config_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tirko {

namespace {

std::filesystem::path xdgFolder(const char* variable, const char* underHome) {
    std::filesystem::path base;
    if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0]) {
        base = std::filesystem::path(home) / underHome;
    } else {
        base = "/tmp";
    }
    return base / "tirko";
}

}  // namespace

std::filesystem::path configFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path dataFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> ensurePrivateFolder(const std::filesystem::path& dir) {
    const std::string path = dir.string();
    for (size_t pos = 0; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), pos == std::string::npos ? 0700 : 0755) != 0 && errno != EEXIST) {
            return "Cannot create " + part + ": " + std::strerror(errno);
        }
    }
    // A link in the folder's place is followed: people keep their configuration folders elsewhere and
    // link them in. What it leads to must still be this user's folder.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return path + " is not a folder of this user";
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        return "Cannot set the permissions of " + path + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

namespace {

// For "older than this process": taken as the program loads, less a margin. The file system
// stamps files with a clock that runs up to a tick behind the one read here, and a save another
// instance began just before this one started may still be under way. A leftover that recent goes
// at the next start.
const std::filesystem::file_time_type processStarted =
    std::filesystem::file_time_type::clock::now() - std::chrono::seconds(5);

// The file that `file` names once the links in its place are followed, each relative to the folder
// that holds it; `file` itself when it is no link. A loop ends with a link, as the system's own
// lookup gives up on it.
std::filesystem::path followLinks(std::filesystem::path file) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, error))) return file;
        auto target = std::filesystem::read_symlink(file, error);
        if (error) return file;
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return file;
}

// replaceFilePrivately's new file for `file`, before mkostemp fills in the last six characters.
std::string replacementPattern(const std::filesystem::path& file) {
    return (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
}

// Writes all of `text`, syncs and closes `fd`. Returns 0 or the first error number.
int writeSyncClose(int fd, std::string_view text) {
    int error = 0;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    return error;
}

}  // namespace

std::optional<std::string> replaceFilePrivately(const std::filesystem::path& named, std::string_view text) {
    // Renaming over a link would replace the link, and the file it leads to (a dotfiles copy, say)
    // would silently stop following.
    const auto file = followLinks(named);
    const auto folder = file.parent_path();
    std::string temp = replacementPattern(file);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return "Cannot write " + file.string() + ": " + std::strerror(errno);
    int error = writeSyncClose(fd, text);
    if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        return "Cannot write " + file.string() + ": " + std::strerror(error);
    }
    // The rename itself lasts once the folder is synced.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

int createFilePrivately(const std::filesystem::path& file, std::string_view text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const int error = writeSyncClose(fd, text);
    if (error) ::unlink(file.c_str());
    return error;
}

std::variant<std::string, int> readWholeFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

namespace {

// Offers "<name>.unreadable", ".unreadable.2", ... beside `file` to `place` (which answers 0 or an
// error number) until one is taken; a name in use (EEXIST) is passed over, never replaced.
template <class Place>
std::variant<std::filesystem::path, std::string> firstFreeUnreadableName(const std::filesystem::path& file,
                                                                         const std::string& failure, Place place) {
    const std::string base = file.filename().string() + ".unreadable";
    for (int n = 1; n <= 1000; ++n) {
        const auto aside = file.parent_path() / (n == 1 ? base : base + "." + std::to_string(n));
        const int error = place(aside);
        if (error == 0) return aside;
        if (error != EEXIST) return failure + aside.string() + ": " + std::strerror(error);
    }
    return "Cannot keep a copy beside " + file.string() + ": every name is taken";
}

}  // namespace

std::variant<std::filesystem::path, std::string> keepAsideAsUnreadable(const std::filesystem::path& file,
                                                                       std::string_view text) {
    return firstFreeUnreadableName(file, "Cannot keep a copy at ", [&](const std::filesystem::path& aside) {
        const int error = createFilePrivately(aside, text);
        if (error != EEXIST) return error;
        // A file that can't be replaced comes back with the same damage at every start: the copy
        // an earlier start kept of it is the copy.
        struct stat st{};
        if (::lstat(aside.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            static_cast<size_t>(st.st_size) != text.size())
            return error;
        const auto kept = readWholeFile(aside);
        const auto* same = std::get_if<std::string>(&kept);
        return same && *same == text ? 0 : error;
    });
}

std::variant<std::filesystem::path, std::string> moveAsideAsUnreadable(const std::filesystem::path& file) {
    return firstFreeUnreadableName(file, "Cannot move " + file.string() + " to ", [&](const std::filesystem::path& aside) {
        return ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    });
}

std::string reasonFirst(std::string_view failure) {
    const size_t colon = failure.rfind(": ");
    if (!failure.starts_with("Cannot ") || colon == std::string_view::npos || colon + 2 == failure.size())
        return std::string(failure);
    std::string reason(failure.substr(colon + 2));
    reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    return reason + ": cannot " + std::string(failure.substr(7, colon - 7));
}

int removeInterruptedReplacements(const std::filesystem::path& named) {
    const auto file = followLinks(named);
    const std::string prefix = "." + file.filename().string() + ".";
    std::error_code error;
    int removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                         [](unsigned char c) { return std::isalnum(c); })) {
            continue;
        }
        struct stat st{};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        std::error_code timeError;
        if (std::filesystem::last_write_time(entry.path(), timeError) >= processStarted || timeError) continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace tirko
