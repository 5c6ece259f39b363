/*
 * Walks a tar stream one 512-byte header at a time: each header must pass its checksum, its octal
 * size marks out the member data and the padding after it, and plain-file members go to
 * writeMember in the open folder. A GNU 'L' member holds the next member's name in longName, which
 * the next header uses up. Zero blocks are skipped, so end markers and archives written one after
 * another pass. The first fault returns its text at once.
 */
#include "importer/flat_tar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tirko {
namespace {

constexpr size_t blockSize = 512;
// Largest 'L' member accepted; a bigger one stops the unpacking.
constexpr size_t maxLongName = 4096;

// An octal header field: digits, optionally led by spaces and ended by a space or NUL.
std::optional<uint64_t> octalField(std::string_view field) {
    size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        // Above UINT64_MAX >> 3 the next multiply by 8 would wrap, so a field with too many digits
        // is refused.
        if (value > (UINT64_MAX >> 3)) return std::nullopt;
        value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    }
    // A field of only spaces or NULs, such as an all-NUL size, has no number. Example: "0000644
    // \0" gives 420.
    if (digits == 0) return std::nullopt;
    // Only spaces and NULs may follow the digits; "17 x" is refused.
    for (; i < field.size(); ++i)
        if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
    return value;
}

// Up to the first NUL, or the whole field when there is none.
std::string cString(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// The checksum is the sum of all 512 bytes as unsigned values, with the checksum field itself
// (bytes 148 to 155) counted as eight spaces.
bool checksumMatches(std::string_view header) {
    auto stored = octalField(header.substr(148, 8));
    if (!stored) return false;
    uint64_t sum = 0;
    for (size_t i = 0; i < blockSize; ++i)
        sum += (i >= 148 && i < 156) ? uint64_t(' ') : static_cast<unsigned char>(header[i]);
    return sum == *stored;
}

bool isZeroBlock(std::string_view block) {
    return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// A single path component.
bool isSafeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::optional<std::string> writeMember(int dirfd, const std::string& name, std::string_view data) {
    // Removing first means an existing entry, a symbolic link included, is replaced and not
    // written through; O_EXCL and O_NOFOLLOW then refuse anything put there since.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
        return "cannot replace " + name + ": " + std::system_category().message(errno);
    int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write " + name + ": " + std::system_category().message(errno);
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as EIO, so the loop cannot spin.
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return "cannot write " + name + ": " + std::system_category().message(err);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return "cannot write " + name + ": " + std::system_category().message(errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unpackFlatTar(std::string_view archive, int dirfd) {
    std::optional<std::string> longName;
    while (!archive.empty()) {
        if (archive.size() < blockSize) return "archive ends inside a header";
        std::string_view header = archive.substr(0, blockSize);
        archive.remove_prefix(blockSize);
        // A zero block only ends one archive; reading goes on. A pending long name must not meet
        // one.
        if (isZeroBlock(header)) {
            if (longName) return "archive ends after a long name";
            continue;
        }
        if (!checksumMatches(header)) return "archive header checksum mismatch";
        auto size = octalField(header.substr(124, 12));
        if (!size) return "archive header has no valid size";
        // Size rounded up to whole blocks: 700 gives 1024. Size is checked on its own as well,
        // because a size near UINT64_MAX wraps padded to a small value.
        uint64_t padded = (*size + blockSize - 1) / blockSize * blockSize;
        if (*size > archive.size() || padded > archive.size()) return "archive ends inside a member";
        std::string_view data = archive.substr(0, static_cast<size_t>(*size));
        archive.remove_prefix(static_cast<size_t>(padded));

        char type = header[156];
        if (type == 'L') {  // the next member's full name
            if (*size > maxLongName) return "archive long name too long";
            longName = cString(data);
            continue;
        }
        std::string name = longName ? *longName : cString(header.substr(0, 100));
        // A long name serves only the one header after it.
        longName.reset();
        // POSIX archives keep the leading part of long names in a prefix field.
        if (header.substr(257, 6) == std::string_view("ustar\0", 6)) {
            std::string prefix = cString(header.substr(345, 155));
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        // Regular-file types are '0', NUL and '7'. A skipped member has still used up a pending
        // long name.
        if (type != '0' && type != '\0' && type != '7') continue;  // not a plain file
        while (name.starts_with("./")) name.erase(0, 2);
        if (!isSafeName(name)) return "archive member with unsafe name";
        if (auto error = writeMember(dirfd, name, data)) return error;
    }
    if (longName) return "archive ends after a long name";
    return std::nullopt;
}

}  // namespace tirko
