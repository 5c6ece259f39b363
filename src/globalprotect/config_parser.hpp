#pragma once

// Reads the gateway's getconfig.esp reply into the tunnel's network settings: the address, mask,
// gateway and MTU elements, name servers and search domains, and the "member" lists, each by the
// element that directly encloses it. CDATA sections are not read; nothing is checked or
// normalised; no IPv6 settings are taken. What was read before a syntax error counts. One parser
// reads one reply once.

#include "model/tunnel_records.hpp"

#include <string>
#include <vector>

namespace tirko {

class GPConfigParser {
public:
    explicit GPConfigParser(std::string xml);

    TunnelNetworkConfig parse();

private:
    struct Events;

    std::string xml_;
    std::string current_;
    std::vector<std::string> path_;
    std::string ip_;
    std::string netmask_ = "255.255.255.0";
    std::string gateway_;
    std::string mtu_ = "1400";
    std::vector<std::string> dns_;
    std::vector<std::string> domains_;
    std::vector<std::string> includes_;
    std::vector<std::string> excludes_;
    int cdataDepth_ = 0;
};

}  // namespace tirko
