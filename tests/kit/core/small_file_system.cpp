/*
 * Mounts a tmpfs of the requested size on a folder for as long as the object lives, and records
 * the reason when the mount fails. Tests can then fill it to ENOSPC or remount it read-only. The
 * destructor unmounts only what the constructor mounted.
 */
#include "kit/core/small_file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace tirko::testing {

SmallFileSystem::SmallFileSystem(std::filesystem::path folder, size_t bytes) : folder_(std::move(folder)) {
    std::error_code error;
    // The error is ignored: a folder that could not be made shows up as the mount's failure just
    // below.
    std::filesystem::create_directories(folder_, error);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tirko-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        unavailable_ = "cannot mount a small tmpfs on " + folder_.string() + ": " + std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
    // MNT_DETACH detaches at once, even while files in the folder are still open.
    if (!unavailable_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() {
    const auto file = folder_ / ".filler";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(4096, 'x');
    ssize_t n = 0;
    while ((n = ::write(fd, block.data(), block.size())) > 0) {
    }
    // errno is saved before close() can overwrite it.
    const int error = errno;
    ::close(fd);
    // A write that returned 0 leaves n at 0, which counts as stopping short rather than as ENOSPC.
    EXPECT_EQ(n < 0 ? error : 0, ENOSPC) << "the filler stopped short of a full disk";
}

void SmallFileSystem::makeReadOnly() {
    // A remount keeps only the flags it is given, so nosuid and nodev are passed again.
    ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
        << std::strerror(errno);
}

}  // namespace tirko::testing
