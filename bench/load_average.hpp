#pragma once

// The load average beside a bench's figures, so that a reader can tell a busy machine's numbers.

#include <fstream>
#include <string>

namespace tirko::bench {

// The first `fields` figures of /proc/loadavg (1, 5 and 15 minutes), space-separated.
inline std::string loadAverage(int fields = 3) {
    std::ifstream in("/proc/loadavg");
    std::string text, figure;
    for (int i = 0; i < fields && in >> figure; ++i) text += (i ? " " : "") + figure;
    return text;
}

}  // namespace tirko::bench
