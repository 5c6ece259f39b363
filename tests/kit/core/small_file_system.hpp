#pragma once

// A file system of a few kilobytes of the test's own (a tmpfs, so root only) mounted on a folder
// while one of these lives: made full or read-only, it shows what the application meets when the
// disk that holds its files is.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tirko::testing {

class SmallFileSystem {
public:
    // Mounts it on `folder` (made when missing).
    explicit SmallFileSystem(std::filesystem::path folder, size_t bytes = 64 * 1024);
    // Unmounts it, with whatever is in it.
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Why it could not be mounted (not root, say); nothing when it is.
    const std::optional<std::string>& unavailable() const { return unavailable_; }
    // Takes up every byte left with a file of its own, so the next write fails with ENOSPC.
    void fill();
    // Remounts it read-only: every change fails with EROFS.
    void makeReadOnly();

private:
    std::filesystem::path folder_;
    std::optional<std::string> unavailable_;
};

}  // namespace tirko::testing
