#pragma once

#include "model/tunnel_records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

// Reads the gateway's "fortisslvpn_xml" reply into the tunnel's network settings. Only element
// attributes count; what was read before a syntax error is kept, and a body that is not XML gives
// the initial values. One parser reads one reply once.
class FortinetConfigParser {
public:
    explicit FortinetConfigParser(std::string xml);

    TunnelNetworkConfig parse();

private:
    struct Events;

    std::string xml_;
    int64_t splitTunnelDepth_ = 0;  // open split-tunnel-info elements around the current one
    std::string ipv4_;
    std::string netmask_ = "255.255.255.255";
    std::string gateway_;
    std::vector<std::string> dns_;
    std::vector<std::string> domains_;
    std::vector<std::string> includes_;
    std::vector<std::string> excludes_;
    int64_t mtu_ = 1400;
};

// The number of set bits of a dotted mask ("255.255.255.0" → 24; "255.0.255.0" → 16); 32 when the
// text does not hold exactly four numbers from 0 to 255.
int maskPrefixLength(std::string_view mask);

}  // namespace tirko
