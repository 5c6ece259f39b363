/*
 * Turns the gateway's settings XML into a TunnelNetworkConfig: an Expat parser's element
 * callbacks, gathered in Events, write straight into the owning parser's fields. Only start tags
 * carry data. The end callback only keeps the split-tunnel depth, so an addr element is a route
 * only inside a split-tunnel-info. parse() feeds the whole text once, then copies the fields into
 * the result, with their defaults where nothing was read.
 */
#include "fortinet/config_parser.hpp"

#include "support/text.hpp"
#include "support/xml.hpp"

#include <bit>

namespace tirko {

namespace {

using xml::attribute;

}  // namespace

struct FortinetConfigParser::Events {
    static void start(void* parser, const XML_Char* name, const XML_Char** atts) {
        auto& self = xml::owner<FortinetConfigParser>(parser);
        std::string_view tag = name;
        // Each nested split-tunnel-info raises the depth, so addr elements stay routes until the
        // outermost one closes.
        if (tag == "split-tunnel-info") {
            ++self.splitTunnelDepth_;
        } else if (tag == "assigned-addr") {
            if (const char* v = attribute(atts, "ipv4")) self.ipv4_ = v;
            if (const char* v = attribute(atts, "mask")) self.netmask_ = v;
        } else if (tag == "dns") {
            if (const char* v = attribute(atts, "ipv4")) self.dns_.emplace_back(v);
            if (const char* v = attribute(atts, "domain")) self.domains_.emplace_back(v);
        } else if (tag == "split-dns") {
            if (const char* v = attribute(atts, "domains")) {
                for (auto piece : text::nonEmptyPieces(v, ',')) self.domains_.push_back(text::trimWhitespace(piece));
            }
        } else if (tag == "addr") {
            const char* ip = attribute(atts, "ip");
            const char* mask = attribute(atts, "mask");
            if (ip != nullptr && mask != nullptr && self.splitTunnelDepth_ > 0) {
                std::string route = std::string(ip) + "/" + std::to_string(maskPrefixLength(mask));
                const char* include = attribute(atts, "include");
                // Only an include of exactly "0" excludes; an absent include or any other value
                // makes an include.
                if (include != nullptr && std::string_view(include) == "0")
                    self.excludes_.push_back(std::move(route));
                else
                    self.includes_.push_back(std::move(route));
            }
        } else if (tag == "mtu") {
            if (const char* v = attribute(atts, "value")) {
                // A value that is not a decimal number leaves the MTU as it was, 1400 at the
                // start.
                if (auto mtu = text::parseDecimalInt(v)) self.mtu_ = *mtu;
            }
        }
    }

    static void end(void* parser, const XML_Char* name) {
        auto& self = xml::owner<FortinetConfigParser>(parser);
        // The parser pairs every end with its start, so the count cannot go below zero.
        if (std::string_view(name) == "split-tunnel-info") --self.splitTunnelDepth_;
    }
};

FortinetConfigParser::FortinetConfigParser(std::string xml) : xml_(std::move(xml)) {}

TunnelNetworkConfig FortinetConfigParser::parse() {
    // No reply declares entities or attribute lists; a declaration ends the parse. The outcome is
    // not looked at: a parse that stops at an error keeps what it gathered.
    if (auto parser = xml::createParserRefusingDeclarations(this)) {
        XML_SetElementHandler(parser.get(), &Events::start, &Events::end);
        xml::feed(parser.get(), xml_);
    }
    // The handlers never set gateway_, so the gateway is the assigned IPv4 address, or empty when
    // none was read.
    if (gateway_.empty()) gateway_ = ipv4_;

    TunnelNetworkConfig config;
    config.ipAddress = ipv4_;
    config.netmask = netmask_;
    config.gateway = gateway_;
    config.dnsServers = dns_;
    config.searchDomains = domains_;
    config.mtu = mtu_;
    config.splitIncludes = includes_;
    config.splitExcludes = excludes_;
    return config;
}

int maskPrefixLength(std::string_view mask) {
    std::vector<int64_t> octets;
    for (auto piece : text::nonEmptyPieces(mask, '.')) {
        auto n = text::parseDecimalInt(piece);
        if (n && *n >= 0 && *n <= 255) octets.push_back(*n);
    }
    if (octets.size() != 4) return 32;
    int bits = 0;
    for (auto octet : octets) bits += std::popcount(static_cast<unsigned>(octet));
    return bits;
}

}  // namespace tirko
