#include "fortinet/ppp_engine.hpp"

#include "fortinet/fortinet_error.hpp"
#include "fortinet/fortinet_frame.hpp"

#include "kit/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tirko {
namespace {

using testing::hex;

constexpr uint32_t magic = 0x1A2B3C4D;
constexpr const char* magicHex = "1a2b3c4d";

// An engine whose sent frames are kept as hex texts.
struct EngineLink {
    std::vector<std::string> sent;
    std::vector<uint32_t> newMagics;  // given out in turn when a Nak asks for a new Magic-Number
    PPPEngine engine{[this](Bytes frame) { sent.push_back(bytes::toHex(frame)); }, magic, [this] {
                         if (newMagics.empty()) return PPPEngine::randomMagic();
                         uint32_t next = newMagics.front();
                         newMagics.erase(newMagics.begin());
                         return next;
                     }};
    TunnelNetworkConfig settings;

    std::vector<std::string> take() { return std::exchange(sent, {}); }
    void lcp(std::string_view packet) { engine.handleLCP(hex(packet)); }
    void ipcp(std::string_view packet) { engine.handleIPCP(hex(packet), settings); }
};

std::string lcpRequest(std::string_view id) { return "ff03c02101" + std::string(id) + "000e010405dc0506" + magicHex; }
// Our first IPCP request: any address, any name servers.
std::string ipcpRequest(std::string_view id) {
    return "ff03802101" + std::string(id) + "0016030600000000810600000000830600000000";
}

TEST(PPPEngine, ParsesFrames) {
    struct Case {
        std::string frame;
        std::optional<uint16_t> protocol;
        std::string payload;
    } cases[] = {
        {"ff0300214500", 0x0021, "4500"},   {"00214500", 0x0021, "4500"}, {"214500", 0x0021, "4500"},
        {"ff03c021", 0xC021, ""},           {"ff038021010200", 0x8021, "010200"},
        {"ff03", std::nullopt, ""},         {"", std::nullopt, ""},       {"80", std::nullopt, ""},
        {"ff0380", std::nullopt, ""},       {"ff", 0x00ff, ""},           {"ff0421", 0x00ff, "0421"}, {"c02101", 0xC021, "01"},
    };
    for (const auto& c : cases) {
        auto frame = PPPEngine::parseFrame(hex(c.frame));
        ASSERT_EQ(frame.has_value(), c.protocol.has_value()) << c.frame;
        if (!frame) continue;
        EXPECT_EQ(frame->protocol, *c.protocol) << c.frame;
        EXPECT_EQ(bytes::toHex(frame->payload), c.payload) << c.frame;
    }
}

TEST(PPPEngine, OurConfigureRequestsAndTheirIdentifiers) {
    EngineLink link;
    link.engine.sendLCPRequest();
    link.engine.sendLCPRequest();
    link.engine.sendIPCPRequest();
    EXPECT_EQ(link.take(), (std::vector<std::string>{lcpRequest("01"), lcpRequest("02"),
                                                     "ff03802101030016030600000000810600000000830600000000"}));

    // LCP and IPCP share one counter, which wraps from 255 to 0.
    while (link.engine.nextIdentifier() != 255) link.engine.sendLCPRequest();
    link.take();
    link.engine.sendLCPRequest();
    link.lcp("03ff0008010405dc");  // a Nak of what we asked brings the request again, next identifier
    EXPECT_EQ(link.take(), (std::vector<std::string>{lcpRequest("ff"), lcpRequest("00")}));
}

// A Nak changes what the next request asks for, a Reject leaves the option out; either brings one
// new request at once with the next identifier.
TEST(PPPEngine, LCPNaksAndRejectsChangeOurRequest) {
    const std::string mru = "010405dc", ourMagic = "0506" + std::string(magicHex);
    struct Case {
        const char* name;
        std::string answer;   // code and data of the gateway's answer to our request 01
        std::string options;  // of our request 02
        uint32_t echoMagic;
    } cases[] = {
        {"MRU Nak'd", "03" "0008" "0104054a", "0104054a" + ourMagic, magic},
        {"MRU rejected", "04" "0008" "010405dc", ourMagic, magic},
        {"Magic-Number rejected", "04" "000a" + ourMagic, mru, 0},
        {"both rejected", "04" "000e" + mru + ourMagic, "", 0},
        // A Nak'd Magic-Number is replaced, never by 0, the old number or the one the gateway named.
        {"both Nak'd, one answer", "03" "000e" "0104054a" "0506cafebabe", "0104054a" "050612345678", 0x12345678},
        // What we cannot use changes nothing: an option we do not speak, values of the wrong size.
        {"hints and bad sizes", "03" "000f" "030300" "010305" "0505aabbcc", mru + ourMagic, magic},
        {"Nak of an unknown option", "03" "0008" "0d04abcd", mru + ourMagic, magic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineLink link;
        link.newMagics = {0, magic, 0xcafebabe, 0x12345678};
        link.engine.sendLCPRequest();
        link.take();
        link.lcp(c.answer.substr(0, 2) + "01" + c.answer.substr(2));
        auto sent = link.take();
        ASSERT_EQ(sent.size(), 1u);
        const std::string& options = c.options;
        EXPECT_EQ(link.engine.echoMagic(), c.echoMagic);
        Bytes length;
        bytes::appendBE16(length, static_cast<uint16_t>(4 + options.size() / 2));
        EXPECT_EQ(sent[0], "ff03c0210102" + bytes::toHex(length) + options);

        // Echo packets carry what was negotiated: our number, or 0 once it was rejected.
        Bytes echoMagic;
        bytes::appendBE32(echoMagic, link.engine.echoMagic());
        link.lcp("09050008cafebabe");
        EXPECT_EQ(link.take(), std::vector<std::string>{"ff03c0210a050008" + bytes::toHex(echoMagic)});
        EXPECT_EQ(bytes::toHex(link.engine.echoRequestFrame(0x42)), "ff03c02109420008" + bytes::toHex(echoMagic));

        // The Ack of the new request, options as sent, opens LCP, and IPCP starts.
        link.lcp("0202" + bytes::toHex(length) + options);
        EXPECT_TRUE(link.engine.lcpUp());
        EXPECT_EQ(link.take(), std::vector<std::string>{ipcpRequest("03")});
    }
}

// Only an answer to our latest request counts: with the identifier of an older one, a second
// answer to the same request, or an Ack whose options differ, it is discarded without a reply.
TEST(PPPEngine, AnswersToOtherRequestsAreDiscarded) {
    EngineLink link;
    link.engine.sendLCPRequest();                                   // 01
    link.lcp("03010008010405dc");                                   // Nak: request 02
    link.lcp("03010008010405dc");                                   // the same Nak again
    link.lcp("04010008010405dc");                                   // a Reject of request 01
    link.lcp("0201000e010405dc0506" + std::string(magicHex));       // an Ack of request 01
    link.lcp("02020008010405dc");                                   // an Ack of 02 with other options
    link.lcp("02ff000e010405dc0506" + std::string(magicHex));       // an Ack of no request
    EXPECT_EQ(link.take(), (std::vector<std::string>{lcpRequest("01"), lcpRequest("02")}));
    EXPECT_FALSE(link.engine.lcpUp());
    EXPECT_TRUE(link.engine.requestPending());

    link.lcp("0202000e010405dc0506" + std::string(magicHex));
    EXPECT_TRUE(link.engine.lcpUp());
    // Once up, refusals and repeated Acks of that request get nothing.
    link.lcp("03020008010405dc");
    link.lcp("0202000e010405dc0506" + std::string(magicHex));
    EXPECT_EQ(link.take(), std::vector<std::string>{ipcpRequest("03")});

    // The same for IPCP, whose request 03 waits.
    link.ipcp("0302000a03060a000005");                                     // a Nak of an LCP identifier
    link.ipcp("04ff000a030600000000");                                     // a Reject of no request
    link.ipcp("0203000a030600000000");                                     // an Ack with other options
    link.ipcp("02020016030600000000810600000000830600000000");             // an Ack of another identifier
    EXPECT_TRUE(link.take().empty());
    EXPECT_FALSE(link.engine.ipcpUp());
    EXPECT_TRUE(link.settings.ipAddress.empty());
    link.ipcp("02030016030600000000810600000000830600000000");
    EXPECT_TRUE(link.engine.ipcpUp());
    EXPECT_FALSE(link.engine.requestPending());
    link.ipcp("0303000a03060a000005");                                     // a Nak once up
    EXPECT_TRUE(link.take().empty());
    EXPECT_TRUE(link.settings.ipAddress.empty());
}

// Our LCP request, or, once LCP is up, our IPCP request 02: what a refusal or the restart timer
// of each negotiation acts on.
struct Negotiation {
    const char* name;
    uint16_t protocol;
    std::string (*request)(std::string_view id);
    std::string refused;  // an option to Nak or Reject that leaves the next request as it was
};

const Negotiation negotiations[] = {
    {"LCP", ppp::lcp, lcpRequest, "010405dc"},
    {"IPCP", ppp::ipcp, ipcpRequest, "030600000000"},
};

void start(EngineLink& link, const Negotiation& n) {
    link.engine.sendLCPRequest();
    if (n.protocol == ppp::ipcp) link.lcp("0201000e010405dc0506" + std::string(magicHex));
    link.take();
}

void handle(EngineLink& link, const Negotiation& n, std::span<const uint8_t> packet) {
    if (n.protocol == ppp::lcp)
        link.engine.handleLCP(packet);
    else
        link.engine.handleIPCP(packet, link.settings);
}

TEST(PPPEngine, RefusalsPastMaxFailureEndTheNegotiation) {
    for (const auto& n : negotiations) {
        SCOPED_TRACE(n.name);
        EngineLink link;
        // A gateway that Naks every request, whatever it asks for, then Rejects one.
        auto refusal = [&](uint8_t code) {
            Bytes packet{code, static_cast<uint8_t>(link.engine.nextIdentifier() - 1), 0x00,
                         static_cast<uint8_t>(4 + n.refused.size() / 2)};
            const Bytes option = hex(n.refused);
            packet.insert(packet.end(), option.begin(), option.end());
            return packet;
        };
        start(link, n);
        for (int i = 0; i < PPPEngine::maxFailure; ++i) handle(link, n, refusal(3));
        EXPECT_EQ(link.take().size(), static_cast<size_t>(PPPEngine::maxFailure));
        const Bytes last = refusal(4);
        try {
            handle(link, n, last);
            ADD_FAILURE() << "no failure";
        } catch (const FortinetError& e) {
            EXPECT_EQ(e.kind(), FortinetError::Kind::protocolError);
            EXPECT_EQ(e.description(), "Fortinet protocol error: " + std::string(n.name) +
                                           " negotiation did not converge: the gateway refused our "
                                           "Configure-Request 6 times");
        }
        EXPECT_TRUE(link.take().empty());
        EXPECT_FALSE(link.engine.ipcpUp());
        // In the data phase the same refusal is dropped: the packets go on.
        EXPECT_NO_THROW(link.engine.handleControl(n.protocol, last));
        link.engine.handleControl(ppp::lcp, hex("09050008cafebabe"));
        EXPECT_EQ(link.take().size(), 1u);
    }
}

// The restart timer sends the unanswered request again with the same identifier, so a late answer
// still counts; Max-Configure transmissions go unanswered at most. A refusal starts a new count.
TEST(PPPEngine, RestartTimerResendsUntilMaxConfigure) {
    for (const auto& n : negotiations) {
        SCOPED_TRACE(n.name);
        EngineLink link;
        start(link, n);
        const std::string first = n.protocol == ppp::lcp ? "01" : "02";
        const uint32_t before = link.engine.requestsSent();
        for (int i = 1; i < PPPEngine::maxConfigure; ++i) link.engine.restartTimerExpired();
        EXPECT_EQ(link.take(), std::vector<std::string>(PPPEngine::maxConfigure - 1, n.request(first)));
        EXPECT_EQ(link.engine.requestsSent() - before, static_cast<uint32_t>(PPPEngine::maxConfigure - 1));
        // A late Nak: request 03, counted afresh.
        const Bytes nak = hex("03" + first + "00" + (n.protocol == ppp::lcp ? "08" : "0a") + n.refused);
        handle(link, n, nak);
        for (int i = 1; i < PPPEngine::maxConfigure; ++i) link.engine.restartTimerExpired();
        const std::string next = n.protocol == ppp::lcp ? "02" : "03";
        EXPECT_EQ(link.take(), std::vector<std::string>(PPPEngine::maxConfigure, n.request(next)));
        try {
            link.engine.restartTimerExpired();
            ADD_FAILURE() << "no failure";
        } catch (const FortinetError& e) {
            EXPECT_EQ(e.description(), "Fortinet protocol error: " + std::string(n.name) +
                                           " negotiation failed: 10 Configure-Requests went unanswered");
        }
        EXPECT_TRUE(link.take().empty());
    }

    // Once LCP is acknowledged the timer sends the IPCP request; once that is, nothing.
    EngineLink acked;
    acked.engine.sendLCPRequest();
    acked.lcp("0201000e010405dc0506" + std::string(magicHex));
    acked.take();
    acked.engine.restartTimerExpired();
    EXPECT_EQ(acked.take(), std::vector<std::string>{ipcpRequest("02")});
    acked.ipcp("02020016030600000000810600000000830600000000");
    acked.engine.restartTimerExpired();
    EXPECT_TRUE(acked.take().empty());
    EXPECT_FALSE(acked.engine.requestPending());
    EXPECT_TRUE(acked.engine.ipcpUp());
}

TEST(PPPEngine, AcceptsEveryLCPOptionTheGatewayAsksFor) {
    EngineLink link;
    link.lcp("01070008010405780000");  // bytes past the length field are padding
    std::string options;
    for (int i = 0; i < 100; ++i) options += "fe0300";
    link.lcp("01080130" + options);
    EXPECT_EQ(link.take(),
              (std::vector<std::string>{"ff03c0210207000801040578", "ff03c02102080130" + options}));
    EXPECT_FALSE(link.engine.lcpUp());
}

TEST(PPPEngine, EchoRepliesCarryOurMagicNumber) {
    EngineLink link;
    link.lcp("09050008cafebabe");
    link.lcp("0906000ccafebabe01020304");  // data after the Magic-Number comes back
    link.lcp("0a070008cafebabe");          // replies and other codes get no answer
    link.lcp("05080004");
    link.lcp("0c090004");
    EXPECT_EQ(link.take(), (std::vector<std::string>{"ff03c0210a050008" + std::string(magicHex),
                                                     "ff03c0210a06000c" + std::string(magicHex) + "01020304"}));
    EXPECT_EQ(bytes::toHex(link.engine.echoRequestFrame(0x42)), "ff03c02109420008" + std::string(magicHex));
}

// A request is answered with its own data, so one near the largest Fortinet frame would draw an
// answer that no frame can carry: it gets none, and the link goes on.
TEST(PPPEngine, RequestsWhoseAnswerWouldNotFitAFrameGetNone) {
    struct Case {
        const char* name;
        uint16_t protocol;
        uint8_t code;
    } cases[] = {
        {"LCP Configure-Request", ppp::lcp, 1},
        {"LCP Echo-Request", ppp::lcp, 9},
        {"IPCP Configure-Request", ppp::ipcp, 1},
    };
    // The largest frame payload, less ff 03, the protocol and the packet header; the longest
    // request comes without ff 03.
    const size_t largest = fortinetMaxPayloadLength - 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t dataLength : {largest, largest + 1, fortinetMaxPayloadLength - 6}) {
            SCOPED_TRACE(dataLength);
            EngineLink link;
            Bytes packet{c.code, 0x21, static_cast<uint8_t>((dataLength + 4) >> 8), static_cast<uint8_t>(dataLength + 4)};
            packet.resize(4 + dataLength, 0xFE);
            if (c.protocol == ppp::lcp)
                link.engine.handleLCP(packet);
            else
                link.engine.handleIPCP(packet, link.settings);
            auto sent = link.take();
            if (dataLength > largest) {
                EXPECT_TRUE(sent.empty());
            } else {
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_TRUE(buildFortinetFrame(hex(sent[0])));
            }
            link.lcp("09050008cafebabe");
            EXPECT_EQ(link.take(), std::vector<std::string>{"ff03c0210a050008" + std::string(magicHex)});
        }
    }
}

TEST(PPPEngine, MalformedPacketsAreIgnored) {
    EngineLink link;
    for (auto packet : {"010700", "01070000", "01070001", "01070002", "01070003", ""}) {
        link.lcp(packet);
        link.ipcp(packet);
    }
    EXPECT_TRUE(link.take().empty());
    // A truncated packet is handled with empty data.
    link.lcp("0107000a0104");
    EXPECT_EQ(link.take(), std::vector<std::string>{"ff03c02102070004"});
}

TEST(PPPEngine, BringUpWithAGatewayThatSuggestsItsValues) {
    EngineLink link;
    link.settings.dnsServers = {"10.0.0.53"};
    link.engine.sendLCPRequest();
    link.lcp("01010008010405dc");                              // gateway's request, acknowledged
    link.lcp("0201000e010405dc0506" + std::string(magicHex));  // our request acknowledged
    EXPECT_TRUE(link.engine.lcpUp());
    EXPECT_FALSE(link.engine.ipcpUp());
    // Nak: address 10.0.0.5, name servers 10.0.0.1 and 10.0.0.53 (known already).
    const std::string nak = "03060a000005" "81060a000001" "83060a000035";
    link.ipcp("03020016" + nak);
    link.ipcp("03030016" + nak);                              // a second Nak adds nothing twice
    link.ipcp("0101000a03060a0000fe");                        // gateway's request, acknowledged
    link.ipcp("02040016" + nak);                              // the Ack ends the bring-up
    EXPECT_EQ(link.take(), (std::vector<std::string>{
                               lcpRequest("01"),
                               "ff03c0210201000801" "0405dc",
                               "ff03802101020016030600000000810600000000830600000000",
                               "ff038021010300160306" "0a000005" "8106" "0a000001" "8306" "0a000035",
                               "ff038021010400160306" "0a000005" "8106" "0a000001" "8306" "0a000035",
                               "ff0380210201000a03060a0000fe",
                           }));
    EXPECT_TRUE(link.engine.ipcpUp());
    EXPECT_EQ(link.settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(link.settings.dnsServers, (std::vector<std::string>{"10.0.0.53", "10.0.0.1"}));
}

TEST(PPPEngine, NakedAddressAndNameServersAreAskedForNext) {
    EngineLink link;
    link.engine.sendIPCPRequest();
    link.take();
    link.ipcp("03010010" "03060a000005" "81060a000001");
    EXPECT_EQ(link.settings.ipAddress, "10.0.0.5");
    EXPECT_EQ(link.settings.dnsServers, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(link.take(), std::vector<std::string>{"ff038021010200160306" "0a000005" "8106" "0a000001" "830600000000"});
}

TEST(PPPEngine, NakOptionsThatDoNotCount) {
    struct Case {
        std::string options;
        std::string address;
        std::vector<std::string> dns;
    } cases[] = {
        {"03040a00", "", {}},                         // a 2-byte address
        {"0301" "03060a000005", "", {}},               // length 1 ends the walk
        {"03060a000005" "81060a00", "10.0.0.5", {}},   // runs past the end: what came before counts
        {"02060a000005" "8306c0a80001", "", {"192.168.0.1"}},  // unknown type skipped
        {"03070a00000500" "810600000000", "", {"0.0.0.0"}},    // 5-byte value skipped, walk goes on
    };
    for (const auto& c : cases) {
        EngineLink link;
        auto options = hex(c.options);
        link.engine.applyIPCPNak(options, link.settings);
        EXPECT_EQ(link.settings.ipAddress, c.address) << c.options;
        EXPECT_EQ(link.settings.dnsServers, c.dns) << c.options;
        EXPECT_TRUE(link.take().empty());
    }
}

TEST(PPPEngine, RejectedOptionsAreLeftOut) {
    EngineLink link;
    link.engine.sendIPCPRequest();
    link.take();
    link.ipcp("04010010" "810600000000" "830600000000");
    EXPECT_EQ(link.take(), std::vector<std::string>{"ff0380210102000a030600000000"});
    link.ipcp("0402000a030600000000");
    EXPECT_EQ(link.take(), std::vector<std::string>{"ff03802101030004"});
    EXPECT_FALSE(link.engine.ipcpUp());
}

TEST(PPPEngine, DataPhaseControlLearnsNothingAndIgnoresOtherProtocols) {
    EngineLink link;
    link.engine.sendIPCPRequest();
    link.take();
    link.engine.handleControl(ppp::ipcp, hex("0101000a03060a000009"));
    link.engine.handleControl(ppp::ipcp, hex("0301000a03060a000007"));
    link.engine.handleControl(ppp::lcp, hex("09050008cafebabe"));
    link.engine.handleControl(ppp::ipv4, hex("09050008cafebabe"));
    link.engine.handleControl(0x8057, hex("01010004"));
    EXPECT_EQ(link.take(), (std::vector<std::string>{
                               "ff0380210201000a03060a000009",
                               "ff038021010200160306" "0a000007" "810600000000830600000000",
                               "ff03c0210a050008" + std::string(magicHex),
                           }));
    EXPECT_TRUE(link.settings.ipAddress.empty());
}

TEST(PPPEngine, MagicNumbers) {
    EXPECT_THROW(PPPEngine([](Bytes) {}, 0), std::invalid_argument);
    for (int i = 0; i < 64; ++i) EXPECT_NE(PPPEngine::randomMagic(), 0u);
}

}  // namespace
}  // namespace tirko
