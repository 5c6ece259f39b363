#include "fortinet/config_parser.hpp"

#include "support/text.hpp"

#include <expat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

namespace tirko {

namespace {

const char* attribute(const XML_Char** atts, const char* name) {
    for (size_t i = 0; atts[i] != nullptr; i += 2) {
        if (std::strcmp(atts[i], name) == 0) return atts[i + 1];
    }
    return nullptr;
}

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Pieces of `text` between `separator`s, empty ones left out.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(separator, begin);
        if (end == std::string_view::npos) end = text.size();
        if (end > begin) pieces.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return pieces;
}

}  // namespace

struct FortinetConfigParser::Events {
    static void start(void* userData, const XML_Char* name, const XML_Char** atts) {
        auto& self = *static_cast<FortinetConfigParser*>(userData);
        self.path_.emplace_back(name);
        std::string_view tag = name;
        if (tag == "assigned-addr") {
            if (const char* v = attribute(atts, "ipv4")) self.ipv4_ = v;
            if (const char* v = attribute(atts, "mask")) self.netmask_ = v;
        } else if (tag == "dns") {
            if (const char* v = attribute(atts, "ipv4")) self.dns_.emplace_back(v);
            if (const char* v = attribute(atts, "domain")) self.domains_.emplace_back(v);
        } else if (tag == "split-dns") {
            if (const char* v = attribute(atts, "domains")) {
                for (auto piece : nonEmptyPieces(v, ',')) self.domains_.push_back(text::trimWhitespace(piece));
            }
        } else if (tag == "addr") {
            const char* ip = attribute(atts, "ip");
            const char* mask = attribute(atts, "mask");
            bool inSplitTunnel = std::find(self.path_.begin(), self.path_.end(), "split-tunnel-info") != self.path_.end();
            if (ip != nullptr && mask != nullptr && inSplitTunnel) {
                std::string route = std::string(ip) + "/" + std::to_string(maskPrefixLength(mask));
                const char* include = attribute(atts, "include");
                if (include != nullptr && std::string_view(include) == "0")
                    self.excludes_.push_back(std::move(route));
                else
                    self.includes_.push_back(std::move(route));
            }
        } else if (tag == "mtu") {
            if (const char* v = attribute(atts, "value")) {
                if (auto mtu = text::parseDecimalInt(v)) self.mtu_ = *mtu;
            }
        }
    }

    static void end(void* userData, const XML_Char* name) {
        auto& self = *static_cast<FortinetConfigParser*>(userData);
        if (!self.path_.empty() && self.path_.back() == name) self.path_.pop_back();
    }

    // No gateway document declares entities; a declaration is how a short reply swells into
    // gigabytes, so it ends the parse like any other error.
    static void entityDeclared(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
        XML_StopParser(static_cast<XML_Parser>(static_cast<FortinetConfigParser*>(userData)->parser_), XML_FALSE);
    }
};

FortinetConfigParser::FortinetConfigParser(std::string xml) : xml_(std::move(xml)) {}

TunnelNetworkConfig FortinetConfigParser::parse() {
    // The text is UTF-8 whatever its declaration says; no namespace processing, no external
    // entities (no handler for them is installed).
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
    if (parser) {
        XML_SetUserData(parser.get(), this);
        XML_SetElementHandler(parser.get(), &Events::start, &Events::end);
        XML_SetEntityDeclHandler(parser.get(), &Events::entityDeclared);
        parser_ = parser.get();
        // In pieces so that any length fits expat's int. The outcome is not looked at: a parse that
        // stops at an error keeps what it gathered.
        constexpr size_t piece = std::numeric_limits<int>::max() / 2;
        size_t offset = 0;
        do {
            size_t n = std::min(piece, xml_.size() - offset);
            bool last = offset + n == xml_.size();
            if (XML_Parse(parser.get(), xml_.data() + offset, static_cast<int>(n), last) != XML_STATUS_OK) break;
            offset += n;
        } while (offset < xml_.size());
        parser_ = nullptr;
    }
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
    for (auto piece : nonEmptyPieces(mask, '.')) {
        auto n = text::parseDecimalInt(piece);
        if (n && *n >= 0 && *n <= 255) octets.push_back(*n);
    }
    if (octets.size() != 4) return 32;
    int bits = 0;
    for (auto octet : octets) bits += std::popcount(static_cast<unsigned>(octet));
    return bits;
}

}  // namespace tirko
