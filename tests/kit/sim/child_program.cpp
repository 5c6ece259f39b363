/*
 * Scans /proc for a process whose parent is the given pid and whose command name contains
 * "tirko-packet", returning the first match's pid, or 0 when none is found.
 */
#include "kit/sim/child_program.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tirko::testing {

pid_t childProgram(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        pid_t parentOf = 0;
        if (stat >> pid >> comm >> state >> parentOf && parentOf == parent &&
            comm.find("tirko-packet") != std::string::npos) {
            return std::stoi(pid);
        }
    }
    return 0;
}

}  // namespace tirko::testing
