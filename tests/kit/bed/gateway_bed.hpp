#pragma once

// The gateway test bed from C++: a real ocserv in its own network namespace, brought up by the
// CTest fixture `gateway_bed` (tests/kit/bed/gateway-bed up) before any Gateway* test runs.
//
//   class GatewayCSTP : public tirko::testing::GatewayBedTest {};   // skips with the reason when down
//   TEST_F(GatewayCSTP, Connects) {
//       const auto& p = bed();   // host, port, CA file, client PKCS#12, inner services ...
//       ...
//       tirko::testing::GatewayBed::disconnectUser(p.client.user);
//   }
//
// By hand: `tests/kit/bed/gateway-bed up` then `tests/kit/bed/gateway-bed params` prints the same
// parameters; TIRKO_GATEWAY_BED points tests at another state folder than build*/gateway-bed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/core/privileged.hpp"

namespace tirko::testing {

// A client certificate of the bed, as PKCS#12 bundles in base64 (certificate, key and the test CA).
struct GatewayClientIdentity {
    std::string user;                 // the certificate's CN: the user name on the gateway
    std::vector<std::string> groups;  // the certificate's OUs
    std::string pkcs12Base64;         // AES-256-CBC with PBKDF2 and a SHA-256 MAC
    std::string legacyPKCS12Base64;   // RC2-40 / 3DES with a SHA-1 MAC (needs OpenSSL's legacy provider)
    std::string passphrase;
};

struct GatewayServedFile {
    std::string path;    // URL path on the inner HTTP service, e.g. "/big.bin"
    uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

struct GatewayBedParams {
    std::string host;           // the gateway's address on the host link (198.18.0.x)
    std::string hostName;       // DNS name in the server certificate's SAN; not resolvable
    std::string clientAddress;  // the host's end of the link
    // Certificate sign-in: the XML init is answered with type="complete" right away.
    uint16_t port = 0;
    // Certificate sign-in with the group taken from the certificate's OUs: the init gets a group
    // form listing those OUs (options without value attributes) unless it carries <group-select>.
    // Engineering: route 198.18.2.0/24, DNS 198.18.2.53; Sales: route 198.18.2.0/25, DNS 198.18.2.54.
    uint16_t groupsPort = 0;
    // The certificate and a password: after the certificate the init gets a user name form, and the
    // user name gets a password form; pool 198.18.4.0/24. carol's password there is `password`.
    uint16_t passwordPort = 0;
    std::string password;
    // The certificate profile again on gateways that announce other dead-peer intervals, in seconds
    // (dpd and keepalive alike, for TLS and DTLS): a brisk one (pool 198.18.5.0/24) and a patient
    // one (198.18.6.0/24). A gateway warns of a tunnel it has not heard from over TLS for three of
    // them, and may end it from then on.
    uint16_t briskPort = 0;
    int briskDPD = 0;
    uint16_t patientPort = 0;
    int patientDPD = 0;
    std::string caFile;      // PEM of the test CA that signed the server and client certificates
    std::string serverSHA1;  // SHA-1 fingerprint of the server certificate, upper-case hex
    GatewayClientIdentity client;     // carol, OU=Engineering
    GatewayClientIdentity twoGroups;  // dave, OU=Engineering and OU=Sales
    std::vector<std::string> groups;  // every group the gateway knows
    std::string vpnNetwork;           // address pool of `port`
    std::string groupsVPNNetwork;     // address pool of `groupsPort`
    std::string innerNetwork;         // behind the gateway, reachable only through the tunnel
    std::string echoAddress;          // TCP and UDP echo
    uint16_t echoPort = 0;
    std::string httpAddress;
    uint16_t httpPort = 0;
    GatewayServedFile smallFile;
    GatewayServedFile bigFile;  // for throughput
    int dpd = 0;                // seconds, CSTP and DTLS alike
    int keepalive = 0;
    std::string logFile;
    std::string namespaceName;
};

class GatewayBedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GatewayBed {
public:
    // The bed's state folder: $TIRKO_GATEWAY_BED, or the build folder's gateway-bed.
    static std::filesystem::path home();

    // Why the bed cannot be used (not root, no /dev/net/tun, not brought up, gone), or nothing.
    static std::optional<std::string> unavailableReason();

    // The parameters of the running bed; throws GatewayBedError with the reason when it is down.
    static GatewayBedParams params();

    // Ends every tunnel session of `user` from the gateway side (occtl); throws when none was there.
    static void disconnectUser(const std::string& user);

    // Silently drops all UDP to and from the gateway (so DTLS goes dark while TCP keeps working),
    // or stops doing so. Datagrams are lost on arrival, as on a dead path: no send fails.
    static void dropUDP(bool drop);
    // The same for TCP: the gateway becomes unreachable (connections hang in their handshake). Only
    // one of the two drops holds at a time.
    static void dropTCP(bool drop);
    // TCP and UDP together: the path to the gateway is out, as in an outage.
    static void dropAll(bool drop);
    // Only the client's last DTLS handshake flight, on its way to the gateway: the client completes
    // its side of every handshake, the gateway never does.
    static void dropDTLSFinish(bool drop);
    // Loses the next `count` datagrams of one kind from the gateway's DTLS handshake flight
    // ("hello", "cipher" or "finished") on arrival at the host; 0 lifts it. Replaces any drop set.
    static void dropDTLSReplies(const std::string& kind, int count);
    // Passes the first `count` datagrams of each UDP flow to the gateway and loses the rest on
    // arrival, as a middlebox that classifies flows may; 0 lifts it. Replaces any drop set.
    static void dropUDPFlowsAfter(int count);

    // Runs `body` on a thread inside the gateway's network namespace, and waits for it: sockets it
    // makes there (a service on the inner network) stay there, and any thread may use them after.
    static void inGatewayNamespace(const std::function<void()>& body);

    // The dead-peer requests that have reached the brisk instance since the bed came up, counted by
    // their size on arrival: CSTP frames over TLS and DTLS records.
    struct ProbeCounts {
        uint64_t tls = 0;
        uint64_t dtls = 0;
    };
    static ProbeCounts briskProbes();

    // The gateway's sessions of `user` (signed in, whether or not a tunnel uses them), by id.
    static std::vector<std::string> sessionsOf(const std::string& user);
    // The tunnels of `user` connected to the gateway now, by id. A session outlives its tunnel:
    // after a CSTP DISCONNECT the gateway keeps it signed in for its cookie's lifetime.
    static std::vector<std::string> tunnelsOf(const std::string& user);

    // The gateway log (every instance, ocserv -d 4) from byte `from` on; logSize() marks a point.
    static std::string log(std::size_t from = 0);
    static std::size_t logSize();

    // Reads a state folder; exposed for the test kit's own tests.
    static std::optional<std::string> unavailableReason(const std::filesystem::path& home);
    // Parses a state file's text; throws GatewayBedError on a missing or malformed entry.
    static GatewayBedParams parse(const std::string& text);
};

// Base fixture of Gateway* suites: when the bed is not up, skips with the reason, or fails where the
// machine can host the bed (kit/core/privileged.hpp). A suite that
// overrides SetUp() calls this one first and returns when IsSkipped().
class GatewayBedTest : public ::testing::Test {
protected:
    void SetUp() override;
    const GatewayBedParams& bed() const { return params_; }

private:
    GatewayBedParams params_;
};

}  // namespace tirko::testing

// For TEST() bodies that don't use the fixture.
#define TIRKO_REQUIRE_GATEWAY_BED()                                                       \
    do {                                                                                  \
        if (auto tirkoBedReason = ::tirko::testing::GatewayBed::unavailableReason())         \
            TIRKO_SKIP_WITHOUT_ROOT(*tirkoBedReason);                                     \
    } while (false)
