// The text helpers for addresses, routes and host names over any text. Checked: ports are in
// range, dotted quads read back from their own text, and the list normalisers leave their own
// result alone. fuzz/run gives this target long inputs and a time limit: a helper that slows
// down with the square of its input shows as a time-out.

#include "anyconnect/cstp_connect.hpp"
#include "fuzz_support.hpp"
#include "model/address.hpp"

using namespace tirko;
using fuzz::require;

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);

    ServerAddress address = parseServerAddress(text);
    if (address.port) require(*address.port >= 1 && *address.port <= 65535);

    if (auto v4 = parseIPv4(text)) require(parseIPv4(formatIPv4(*v4)) == v4);
    parseIPv6(text);

    auto names = normalizeDomainList(text);
    for (const auto& name : names) require(!name.empty());
    require(normalizeDomainList(joined(names)) == names);

    std::string routes = normalizeRouteList(text);
    require(normalizeRouteList(routes) == routes);
    if (auto route = normalizeRouteToken(text)) {
        require(route->ends_with("/32") && parseIPv4(route->substr(0, route->size() - 3)));
        require(!normalizeRouteToken(*route));
    }
    return 0;
}
