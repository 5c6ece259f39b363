#include "globalprotect/config_parser.hpp"

#include "support/text.hpp"
#include "support/xml.hpp"

#include <string_view>

namespace tirko {

namespace {

bool recognised(std::string_view tag) {
    for (std::string_view name : {"ip-address", "netmask", "gw-address", "mtu", "primary-dns", "secondary-dns",
                                  "default-domain", "member"}) {
        if (tag == name) return true;
    }
    return false;
}

}  // namespace

struct GPConfigParser::Events {
    static void start(void* parser, const XML_Char* name, const XML_Char**) {
        auto& self = xml::owner<GPConfigParser>(parser);
        self.current_.clear();
        self.path_.emplace_back(name);
    }

    static void text(void* parser, const XML_Char* s, int length) {
        auto& self = xml::owner<GPConfigParser>(parser);
        if (self.cdataDepth_ == 0) self.current_.append(s, static_cast<size_t>(length));
    }

    static void cdataStart(void* parser) { ++xml::owner<GPConfigParser>(parser).cdataDepth_; }
    static void cdataEnd(void* parser) { --xml::owner<GPConfigParser>(parser).cdataDepth_; }

    static void end(void* parser, const XML_Char* name) {
        auto& self = xml::owner<GPConfigParser>(parser);
        const std::string_view tag = name;
        // The parser pairs every end with its start, so the last open element is this one.
        if (!self.path_.empty()) self.path_.pop_back();
        if (!recognised(tag)) return;
        // Only a tag that takes the text trims it, and takes it once: otherwise every enclosing
        // element that ends right after this one would copy it again, and a deeply nested reply
        // would cost time with the square of its size.
        std::string value = text::trimWhitespaceAndNewlines(self.current_);
        self.current_.clear();
        auto setIfAny = [&value](std::string& field) {
            if (!value.empty()) field = value;
        };
        auto appendIfAny = [&value](std::vector<std::string>& list) {
            if (!value.empty()) list.push_back(value);
        };
        if (tag == "ip-address") {
            setIfAny(self.ip_);
        } else if (tag == "netmask") {
            setIfAny(self.netmask_);
        } else if (tag == "gw-address") {
            setIfAny(self.gateway_);
        } else if (tag == "mtu") {
            setIfAny(self.mtu_);
        } else if (tag == "primary-dns" || tag == "secondary-dns") {
            appendIfAny(self.dns_);
        } else if (tag == "default-domain") {
            appendIfAny(self.domains_);
        } else if (tag == "member") {
            // Only the element that directly encloses the member decides; elsewhere it is dropped.
            const std::string_view parent = self.path_.empty() ? std::string_view() : self.path_.back();
            if (parent == "dns" || parent == "dns-v4" || parent == "dns-v6")
                appendIfAny(self.dns_);
            else if (parent == "dns-suffix")
                appendIfAny(self.domains_);
            else if (parent == "access-routes")
                appendIfAny(self.includes_);
            else if (parent == "exclude-access-routes")
                appendIfAny(self.excludes_);
        }
    }
};

GPConfigParser::GPConfigParser(std::string xml) : xml_(std::move(xml)) {}

TunnelNetworkConfig GPConfigParser::parse() {
    // A reply declares nothing; a declaration ends the parse. The outcome is not looked at: what
    // was gathered before an error counts.
    if (auto parser = xml::createParserRefusingDeclarations(this)) {
        XML_SetElementHandler(parser.get(), &Events::start, &Events::end);
        XML_SetCharacterDataHandler(parser.get(), &Events::text);
        XML_SetCdataSectionHandler(parser.get(), &Events::cdataStart, &Events::cdataEnd);
        xml::feed(parser.get(), xml_);
    }
    if (gateway_.empty()) gateway_ = ip_;

    TunnelNetworkConfig config;
    config.ipAddress = ip_;
    config.netmask = netmask_;
    config.gateway = gateway_;
    config.dnsServers = dns_;
    config.searchDomains = domains_;
    config.mtu = text::parseDecimalInt(mtu_).value_or(1400);
    config.splitIncludes = includes_;
    config.splitExcludes = excludes_;
    return config;
}

}  // namespace tirko
