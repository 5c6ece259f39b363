/*
 * Stops core dumps by setting the core size limit to zero and marking the process undumpable,
 * unless TIRKO_ALLOW_CORE_DUMPS is exactly "1". Returns true only when both calls succeed.
 */
#include "support/core_dumps.hpp"

#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace tirko {

bool keepSecretsOutOfCoreDumps() {
    if (const char* allow = std::getenv("TIRKO_ALLOW_CORE_DUMPS"); allow && std::strcmp(allow, "1") == 0) return false;
    const rlimit none{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
}

}  // namespace tirko
