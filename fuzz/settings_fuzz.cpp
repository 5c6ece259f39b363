// The settings file's decoder over any text. Besides crashes and sanitizer reports it checks that
// what it reads is written back and read again unchanged, so saving a file that was read loses
// nothing more.

#include "appcore/settings_store.hpp"
#include "fuzz_support.hpp"

using namespace tirko;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto values = decodeSettings(fuzz::asText(data, size));
    if (!values) return 0;
    const std::string written = encodeSettings(*values);
    auto again = decodeSettings(written);
    require(again && *again == *values);
    require(encodeSettings(*again) == written);
    return 0;
}
