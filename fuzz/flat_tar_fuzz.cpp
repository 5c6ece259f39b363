// The unpacker of the elevated import's archive over any bytes, into a real folder. Checked: it
// writes plain files with one-component names into its folder and nothing else: no link, no
// folder, no device, and nothing beside the folder. Every input is also tried with its header
// checksums made right, so that the search gets past them.

#include "fuzz_support.hpp"
#include "importer/flat_tar.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace tirko;
using fuzz::require;

namespace {

// A parent in the working folder with one staging folder inside; both live for the whole run,
// and the next run starts them afresh.
struct Folders {
    std::string parent = "flat_tar_work";
    int parentFd = -1;
    int stagingFd = -1;

    Folders() {
        std::filesystem::remove_all(parent);
        require(::mkdir(parent.c_str(), 0700) == 0);
        parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        require(parentFd >= 0 && ::mkdirat(parentFd, "staging", 0700) == 0);
        stagingFd = ::openat(parentFd, "staging", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        require(stagingFd >= 0);
    }
};

std::vector<std::string> names(int dirfd) {
    std::vector<std::string> out;
    int fd = ::dup(dirfd);
    DIR* dir = ::fdopendir(fd);
    require(dir != nullptr);
    ::rewinddir(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(dir);
    return out;
}

void unpackAndCheck(const Folders& at, std::string_view archive) {
    unpackFlatTar(archive, at.stagingFd);
    for (const auto& name : names(at.stagingFd)) {
        struct stat st;
        require(::fstatat(at.stagingFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
        require(S_ISREG(st.st_mode) && st.st_nlink == 1);
        require(::unlinkat(at.stagingFd, name.c_str(), 0) == 0);
    }
    auto beside = names(at.parentFd);
    require(beside.size() == 1 && beside.front() == "staging");
}

// Each 512-byte block gets the checksum its bytes call for, as a header would.
std::string withChecksums(std::string_view archive) {
    std::string out(archive);
    for (size_t at = 0; at + 512 <= out.size(); at += 512) {
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? unsigned(' ') : static_cast<unsigned char>(out[at + i]);
        char field[9];
        std::snprintf(field, sizeof field, "%06o", sum);
        out.replace(at + 148, 8, std::string(field, 6) + std::string("\0 ", 2));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Folders folders;
    const std::string_view archive = fuzz::asText(data, size);
    unpackAndCheck(folders, archive);
    unpackAndCheck(folders, withChecksums(archive));
    return 0;
}
