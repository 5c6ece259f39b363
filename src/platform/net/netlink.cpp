/*
 * Reads the kernel's routing state over NETLINK_ROUTE. Each dump function sends one request on a
 * fresh socket and collects answer messages until NLMSG_DONE. A reader lambda turns each answer
 * into a Link, Address, Route or Rule by walking the message's attributes. A failed or interrupted
 * dump is tried up to three times before the caller gets nullopt. openChangeSocket stands apart:
 * it returns a non-blocking socket subscribed to link, address and route change groups, and the
 * caller owns its descriptor.
 */
#include "platform/net/netlink.hpp"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

namespace tirko::netlink {
namespace {

// Shared by all dumps, so concurrent requests, even on different threads, carry distinct sequence
// numbers to match answers against.
std::atomic<uint32_t> nextSequence{1};

class Socket {
public:
    // A failed socket() leaves fd_ negative; callers check fd() first, and the destructor closes
    // only a valid descriptor.
    Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (fd_ < 0) return;
        // A kernel that never answers must not hang the caller.
        timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Sends one dump request and hands every answer message to `each`. False when the dump failed or
// was interrupted by a change (NLM_F_DUMP_INTR); the caller then asks again.
template <class Header>
bool dumpOnce(uint16_t type, const Header& header, const std::function<void(const nlmsghdr*)>& each) {
    Socket socket;
    if (socket.fd() < 0) return false;
    struct {
        nlmsghdr nl;
        Header body;
    } request{};
    // The request is the netlink header followed by the zero-filled fixed header of the kind being
    // dumped; NLM_F_DUMP asks for every object.
    request.nl.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
    request.nl.nlmsg_type = type;
    request.nl.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nl.nlmsg_seq = nextSequence++;
    request.body = header;
    // A zeroed address with only the family set targets the kernel, port 0.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.fd(), &request, request.nl.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;

    // Aligned so message headers can be read in place; each recv fills it with one datagram that
    // may hold several messages.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        // MSG_TRUNC: the datagram's real length, so a cut-off one is noticed.
        ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, MSG_TRUNC);
        // A signal retries. A SO_RCVTIMEO timeout, an end of stream, or a datagram larger than the
        // buffer ends the dump as failed.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || static_cast<size_t>(n) > sizeof buffer) return false;
        auto length = static_cast<unsigned>(n);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            // Messages with another sequence number, such as late answers to an earlier request,
            // are skipped.
            if (message->nlmsg_seq != request.nl.nlmsg_seq) continue;
            if (message->nlmsg_flags & NLM_F_DUMP_INTR) return false;
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) return false;
            each(message);
        }
    }
}

// One dump of the objects of a kind: `read` turns each answer of type `answer` (with a complete
// fixed header) into an item or nothing. Asked afresh when a change interrupted the dump.
template <class Item, class Header, class Read>
std::optional<std::vector<Item>> dump(uint16_t request, uint16_t answer, const Header& header, Read read) {
    std::vector<Item> items;
    // Items are cleared on each attempt, so nothing from an interrupted attempt reaches the
    // result; three failures give nullopt.
    for (int attempt = 0; attempt < 3; ++attempt) {
        items.clear();
        bool complete = dumpOnce(request, header, [&](const nlmsghdr* message) {
            // Answers of another type, or too short for the fixed header, are ignored instead of
            // being read past their end.
            if (message->nlmsg_type != answer || message->nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return;
            if (std::optional<Item> item = read(*static_cast<const Header*>(NLMSG_DATA(message)), message))
                items.push_back(std::move(*item));
        });
        if (complete) return items;
    }
    return std::nullopt;
}

// Walks the attributes that follow a message's fixed header.
template <class Fixed, class Fn>
void forEachAttribute(const nlmsghdr* message, Fn fn) {
    // A message too short for its fixed header yields no attributes. Attributes start at the
    // aligned end of that header, and RTA_OK stops at the first one whose length does not fit in
    // what remains.
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(Fixed))) return;
    auto* fixed = static_cast<const Fixed*>(NLMSG_DATA(message));
    int length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(Fixed)));
    auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(fixed) + NLMSG_ALIGN(sizeof(Fixed)));
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) fn(attribute);
}

}  // namespace

std::optional<std::vector<Link>> dumpLinks() {
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    return dump<Link>(RTM_GETLINK, RTM_NEWLINK, header, [](const ifinfomsg& info, const nlmsghdr* message) {
        Link link;
        link.index = info.ifi_index;
        link.flags = info.ifi_flags;
        link.type = info.ifi_type;
        forEachAttribute<ifinfomsg>(message, [&](const rtattr* a) {
            // strnlen bounds the name by the attribute's payload, so a name without a terminating
            // NUL is not overrun.
            if (a->rta_type == IFLA_IFNAME)
                link.name.assign(static_cast<const char*>(RTA_DATA(a)),
                                 ::strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        });
        return std::optional(std::move(link));
    });
}

std::optional<std::vector<Address>> dumpAddresses() {
    ifaddrmsg header{};
    header.ifa_family = AF_UNSPEC;
    return dump<Address>(RTM_GETADDR, RTM_NEWADDR, header, [](const ifaddrmsg& info, const nlmsghdr*) {
        // Only family, interface index and scope are kept; the addresses themselves are not read.
        return std::optional(Address{info.ifa_family, static_cast<int>(info.ifa_index), info.ifa_scope});
    });
}

std::optional<std::vector<Route>> dumpRoutes(int family) {
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(family);
    return dump<Route>(RTM_GETROUTE, RTM_NEWROUTE, header, [family](const rtmsg& info, const nlmsghdr* message) {
        std::optional<Route> none;
        // Only unicast routes of the requested family are kept; cloned cache entries are left out.
        if (info.rtm_family != family || info.rtm_type != RTN_UNICAST || (info.rtm_flags & RTM_F_CLONED)) return none;
        // rtm_table holds only 8 bits; RTA_TABLE, when present, carries the full 32-bit table
        // number and replaces it.
        unsigned table = info.rtm_table;
        Route route;
        route.family = family;
        route.prefixLength = info.rtm_dst_len;
        // IPv4 destinations are 4 bytes; any other family is read as 16.
        size_t addressSize = family == AF_INET ? 4 : 16;
        forEachAttribute<rtmsg>(message, [&](const rtattr* a) {
            switch (a->rta_type) {
                case RTA_TABLE:
                    if (RTA_PAYLOAD(a) >= sizeof(uint32_t)) std::memcpy(&table, RTA_DATA(a), sizeof(uint32_t));
                    break;
                case RTA_DST:
                    if (RTA_PAYLOAD(a) >= addressSize) std::memcpy(route.destination.data(), RTA_DATA(a), addressSize);
                    break;
                case RTA_GATEWAY:
                case RTA_VIA:
                    route.viaGateway = true;
                    break;
                case RTA_OIF:
                    if (RTA_PAYLOAD(a) >= sizeof(int)) {
                        int index = 0;
                        std::memcpy(&index, RTA_DATA(a), sizeof index);
                        route.interfaces.push_back(index);
                    }
                    break;
                // Each rtnexthop gives an interface index plus nested attributes. The loop stops
                // at an entry shorter than its header or longer than what is left.
                case RTA_MULTIPATH: {
                    auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
                    int left = static_cast<int>(RTA_PAYLOAD(a));
                    while (left >= static_cast<int>(sizeof(rtnexthop)) &&
                           hop->rtnh_len >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len <= left) {
                        route.interfaces.push_back(hop->rtnh_ifindex);
                        int attributes = hop->rtnh_len - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
                        for (auto* b = RTNH_DATA(hop); RTA_OK(b, attributes); b = RTA_NEXT(b, attributes))
                            if (b->rta_type == RTA_GATEWAY || b->rta_type == RTA_VIA) route.viaGateway = true;
                        left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len));
                        hop = RTNH_NEXT(hop);
                    }
                    break;
                }
                default:
                    break;
            }
        });
        // Routes that name no interface, either directly or through a next hop, are dropped.
        if (route.interfaces.empty()) return none;
        route.table = table;
        return std::optional(std::move(route));
    });
}

std::optional<std::vector<Route>> dumpMainRoutes(int family) {
    auto routes = dumpRoutes(family);
    // Routes of every table other than main, such as local, are removed.
    if (routes) std::erase_if(*routes, [](const Route& route) { return route.table != RT_TABLE_MAIN; });
    return routes;
}

std::optional<std::vector<Rule>> dumpRules(int family) {
    fib_rule_hdr header{};
    header.family = static_cast<unsigned char>(family);
    return dump<Rule>(RTM_GETRULE, RTM_NEWRULE, header, [family](const fib_rule_hdr& info, const nlmsghdr* message) {
        std::optional<Rule> none;
        if (info.family != family) return none;
        Rule rule;
        rule.action = info.action;
        rule.table = info.table;
        rule.inverted = (info.flags & FIB_RULE_INVERT) != 0;
        // Source or destination prefixes, or a TOS, in the fixed header already make the rule
        // select on more than the mark.
        rule.otherSelector = info.src_len != 0 || info.dst_len != 0 || info.tos != 0;
        auto u32 = [](const rtattr* a) {
            uint32_t value = 0;
            if (RTA_PAYLOAD(a) >= sizeof value) std::memcpy(&value, RTA_DATA(a), sizeof value);
            return value;
        };
        // These decide markSelector below: a mask of 0xFF gives true, a mark without a mask gives
        // true, and a mark with mask 0 gives false.
        bool marked = false;
        std::optional<uint32_t> mask;
        forEachAttribute<fib_rule_hdr>(message, [&](const rtattr* a) {
            switch (a->rta_type) {
                case FRA_PRIORITY: rule.priority = u32(a); break;
                case FRA_TABLE: rule.table = u32(a); break;
                case FRA_FWMARK: marked = true; break;
                case FRA_FWMASK: mask = u32(a); break;
                case FRA_SUPPRESS_PREFIXLEN:
                case FRA_SUPPRESS_IFGROUP:
                    // UINT32_MAX counts as unset; any other value marks the rule as suppressing.
                    if (u32(a) != UINT32_MAX) rule.suppressing = true;
                    break;
                case FRA_IIFNAME:
                case FRA_OIFNAME:
                case FRA_UID_RANGE:
                case FRA_IP_PROTO:
                case FRA_SPORT_RANGE:
                case FRA_DPORT_RANGE:
                case FRA_L3MDEV:
                case FRA_TUN_ID:
                case FRA_FLOW:
                case FRA_SRC:
                case FRA_DST:
                    rule.otherSelector = true;
                    break;
                default: break;
            }
        });
        // The kernel sends a mask of 0 with rules that don't look at the mark; a mark alone means all bits.
        rule.markSelector = mask.value_or(marked ? UINT32_MAX : 0) != 0;
        return std::optional(rule);
    });
}

int openChangeSocket() {
    // Non-blocking, so the caller can drain it from an event loop without stalling when no change
    // is queued.
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // bind joins the multicast groups. On failure, errno is saved across close so the caller sees
    // bind's error.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace tirko::netlink
