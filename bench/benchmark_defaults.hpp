#pragma once

// Google Benchmark's set-up for benches on a machine that may be shared.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace tirko::bench {

// Initialises the library with `defaults` ahead of the command line's own arguments, which override
// them; false when an argument is not recognised.
inline bool initializeBenchmark(int argc, char** argv, std::vector<std::string> defaults) {
    std::vector<char*> args = {argv[0]};
    for (auto& d : defaults) args.push_back(d.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace tirko::bench
