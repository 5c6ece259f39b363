// Checks of the gateway test bed itself, with plain HTTPS and a bare tunnel session: the bed serves
// what GatewayBedParams promises, and its controls act on the real gateway.

#include "kit/bed/gateway_bed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "kit/core/privileged.hpp"
#include "support/bytes.hpp"

namespace {

using tirko::Bytes;
using tirko::testing::GatewayBed;
using tirko::testing::GatewayBedParams;
using tirko::testing::GatewayBedTest;
using tirko::testing::GatewayClientIdentity;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Empties OpenSSL's per-thread error queue, joining the entries with "; ", so the next call starts
// fresh; empty when nothing was queued.
std::string sslErrors() {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

// One deleter for every OpenSSL type used here, picked by overload, so Owned<T> frees each with
// its own function.
struct Freer {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// The key and certificate taken from a PKCS#12 bundle; its chain is not kept.
struct ClientCertificate {
    Owned<EVP_PKEY> key;
    Owned<X509> cert;
};

// The legacy bundle's RC2-40 needs OpenSSL's legacy provider; loading one provider by hand means
// loading the default one too.
void loadProviders() {
    // A function-local static: both providers load on the first call only and are unloaded at
    // exit, legacy first. A failed load is not retried, so the check below throws on every later
    // call too.
    static const struct Providers {
        OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ~Providers() {
            if (legacy) OSSL_PROVIDER_unload(legacy);
            if (standard) OSSL_PROVIDER_unload(standard);
        }
    } providers;
    if (!providers.standard || !providers.legacy)
        throw std::runtime_error("cannot load OpenSSL's default and legacy providers: " + sslErrors());
}

// Decodes base64 to DER, parses the bundle and opens it with the passphrase, throwing with
// OpenSSL's errors at whichever step fails; the caller owns the returned key and certificate.
ClientCertificate loadPKCS12(const std::string& base64, const std::string& passphrase) {
    loadProviders();
    auto der = tirko::bytes::base64Decode(base64);
    if (!der) throw std::runtime_error("PKCS#12 bundle is not base64");
    const unsigned char* p = der->data();
    Owned<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der->size())));
    if (!p12) throw std::runtime_error("PKCS#12 bundle does not parse: " + sslErrors());
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (PKCS12_parse(p12.get(), passphrase.c_str(), &key, &cert, &chain) != 1)
        throw std::runtime_error("PKCS#12 bundle does not open: " + sslErrors());
    // The chain is not used by these checks, so it is freed here with each certificate in it.
    sk_X509_pop_free(chain, X509_free);
    return {Owned<EVP_PKEY>(key), Owned<X509>(cert)};
}

// The digest of a bundle's MAC: what tells a legacy bundle (SHA-1) from a modern one.
std::string macDigest(const std::string& base64) {
    auto der = tirko::bytes::base64Decode(base64);
    if (!der) return "not base64";
    const unsigned char* p = der->data();
    Owned<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der->size())));
    const X509_ALGOR* algorithm = nullptr;
    if (!p12 || !PKCS12_mac_present(p12.get())) return "none";
    PKCS12_get0_mac(nullptr, &algorithm, nullptr, nullptr, p12.get());
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    return OBJ_nid2sn(OBJ_obj2nid(oid));
}

// A parsed response whose headers keep their order and repeats, so several Set-Cookie lines are
// all kept.
struct HTTPResponse {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> values;
        for (const auto& [k, v] : headers)
            if (k == name) values.push_back(v);
        return values;
    }
    // The value of the first Set-Cookie starting with "name=", up to the first ';' or the end;
    // empty when none matches. For "webvpn=abc; Secure", prefix is 7 bytes and ';' is at 10,
    // giving "abc".
    std::string cookie(std::string_view name) const {
        for (const auto& value : all("Set-Cookie")) {
            auto prefix = std::string(name) + "=";
            if (value.rfind(prefix, 0) == 0) return value.substr(prefix.size(), value.find(';') - prefix.size());
        }
        return {};
    }
};

// A blocking TLS client that verifies the chain against the test CA and the name (or address).
class TLSStream {
public:
    // Connects a blocking socket, then runs the TLS handshake and throws with the verify error and
    // OpenSSL's errors if it fails. verifyName is checked as an IP address when it parses as one,
    // otherwise sent as SNI and checked as a host name.
    TLSStream(const std::string& address, uint16_t port, const std::string& caFile, const std::string& verifyName,
              const ClientCertificate* client) {
        fd_.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_.fd < 0) throw std::runtime_error("socket failed");
        // Without these, a gateway that stops answering would block a read for good; with them
        // readSome throws after 15 s.
        timeval timeout{15, 0};
        setsockopt(fd_.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) throw std::runtime_error("bad address " + address);
        if (connect(fd_.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("connect to " + address + ":" + std::to_string(port) + " failed");

        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        // With no callback, a chain that does not reach caFile, or a name mismatch, fails
        // SSL_connect.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_file(ctx_.get(), caFile.c_str()) != 1)
            throw std::runtime_error("cannot load " + caFile + ": " + sslErrors());
        if (client) {
            SSL_CTX_use_certificate(ctx_.get(), client->cert.get());
            SSL_CTX_use_PrivateKey(ctx_.get(), client->key.get());
        }
        ssl_.reset(SSL_new(ctx_.get()));
        in_addr ignored{};
        // An address such as the bed's host goes into the IP check; a name such as hostName is
        // matched against the certificate's names.
        if (inet_pton(AF_INET, verifyName.c_str(), &ignored) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), verifyName.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_.get(), verifyName.c_str());
            SSL_set1_host(ssl_.get(), verifyName.c_str());
        }
        SSL_set_fd(ssl_.get(), fd_.fd);
        if (SSL_connect(ssl_.get()) != 1) {
            auto verify = SSL_get_verify_result(ssl_.get());
            throw std::runtime_error("TLS handshake failed: " +
                                     (verify != X509_V_OK ? std::string(X509_verify_cert_error_string(verify)) + "; "
                                                          : std::string()) +
                                     sslErrors());
        }
    }

    // Throws unless a single SSL_write takes every byte.
    void write(std::string_view data) {
        if (SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
            throw std::runtime_error("TLS write failed: " + sslErrors());
    }

    // More bytes, or nothing once the peer closed the stream. Throws on a time-out.
    std::optional<std::string> readSome() {
        char buf[16384];
        int n = SSL_read(ssl_.get(), buf, sizeof buf);
        if (n > 0) return std::string(buf, static_cast<size_t>(n));
        int error = SSL_get_error(ssl_.get(), n);
        if (error == SSL_ERROR_ZERO_RETURN) return std::nullopt;
        // On a blocking socket, SO_RCVTIMEO expiring shows up as this syscall error; only this
        // case throws.
        if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw std::runtime_error("timed out reading from the gateway");
        // Any other failure counts as the end of the stream; the queue is cleared so a later
        // sslErrors does not report it.
        ERR_clear_error();
        return std::nullopt;  // reset or truncated: the peer is gone either way
    }

    // Reads up to the blank line, takes the status line and "Name: value" headers, then exactly
    // Content-Length body bytes, 0 when absent. Bytes past the response stay in buffer_ for the
    // next read. headersOnly stops after the head, as for a CONNECT reply followed by tunnel
    // frames.
    HTTPResponse readResponse(bool headersOnly = false) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        HTTPResponse r;
        std::istringstream head(buffer_.substr(0, end));
        // The 4 extra bytes drop the CRLFCRLF itself.
        buffer_.erase(0, end + 4);
        std::getline(head, r.statusLine);
        if (!r.statusLine.empty() && r.statusLine.back() == '\r') r.statusLine.pop_back();
        std::string line;
        size_t length = 0;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(": ");
            if (colon == std::string::npos) continue;
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            // Matched by exact case only; another spelling leaves the length at 0.
            if (line.substr(0, colon) == "Content-Length") length = std::stoul(line.substr(colon + 2));
        }
        if (headersOnly) return r;
        while (buffer_.size() < length) fill();
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return r;
    }

    // The next tunnel frame (STF 01, length, type, 0, payload) as {type, payload}.
    std::pair<uint8_t, std::string> readFrame() {
        while (buffer_.size() < 8) fill();
        // The magic is checked before the length is trusted; anything else in the stream throws.
        if (buffer_.compare(0, 4, "STF\x01") != 0) throw std::runtime_error("not a tunnel frame");
        size_t length = (static_cast<uint8_t>(buffer_[4]) << 8) | static_cast<uint8_t>(buffer_[5]);
        while (buffer_.size() < 8 + length) fill();
        std::pair<uint8_t, std::string> frame{static_cast<uint8_t>(buffer_[6]), buffer_.substr(8, length)};
        buffer_.erase(0, 8 + length);
        return frame;
    }

private:
    // Blocks for more bytes; the end of the stream throws the exact text
    // DisconnectUserEndsTheTunnel expects.
    void fill() {
        auto more = readSome();
        if (!more) throw std::runtime_error("the gateway closed the connection");
        buffer_ += *more;
    }

    struct Socket {
        int fd = -1;
        Socket() = default;
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;
        ~Socket() {
            if (fd >= 0) close(fd);
        }
    } fd_;  // declared first: closed after the TLS objects are gone
    Owned<SSL_CTX> ctx_;
    Owned<SSL> ssl_;
    std::string buffer_;
};

// Wraps inner XML in a config-auth document of the given type, with a fixed version and device id.
std::string configAuth(const std::string& type, const std::string& inner) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type=")" + type +
           R"(" aggregate-auth-version="2"><version who="vpn">0.1</version><device-id>linux-64</device-id>)" + inner +
           "</config-auth>";
}

std::string initRequest(const GatewayBedParams& p, uint16_t port, const std::string& groupSelect = "") {
    std::string inner = "<group-access>https://" + p.host + ":" + std::to_string(port) + "/</group-access>";
    if (!groupSelect.empty()) inner += "<group-select>" + groupSelect + "</group-select>";
    return configAuth("init", inner);
}

// One POST to / with the aggregate-auth headers and the body's Content-Length, then blocks for the
// whole response.
HTTPResponse post(TLSStream& tls, const std::string& host, const std::string& body) {
    tls.write("POST / HTTP/1.1\r\nHost: " + host +
              "\r\nUser-Agent: tirko-gateway-bed-check\r\nAccept: */*\r\nX-Transcend-Version: 1\r\n"
              "X-Aggregate-Auth: 1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    return tls.readResponse();
}

// The text of each option in order; an option without its closing tag ends the scan.
// "<option>A</option><option>B</option>" gives {"A", "B"}.
std::vector<std::string> groupOptions(const std::string& body) {
    std::vector<std::string> options;
    const std::string open = "<option>", close = "</option>";
    for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
        at += open.size();
        auto end = body.find(close, at);
        if (end == std::string::npos) break;
        options.push_back(body.substr(at, end - at));
    }
    return options;
}

// A tunnel session: certificate sign-in, then the CONNECT. Data frames follow on `tls`.
struct Tunnel {
    std::unique_ptr<TLSStream> tls;
    HTTPResponse reply;

    std::string header(std::string_view name) const {
        auto values = reply.all(name);
        return values.empty() ? std::string() : values.front();
    }
};

// Signs in on one TLS connection, closed at the end of the block, takes the webvpn cookie from the
// complete reply, then sends CONNECT with that cookie on a second connection with the same
// certificate. Throws when the sign-in is not complete.
Tunnel openTunnel(const GatewayBedParams& p, uint16_t port, const GatewayClientIdentity& who,
                  const std::string& group = "") {
    auto cert = loadPKCS12(who.pkcs12Base64, who.passphrase);
    std::string cookie;
    {
        TLSStream signIn(p.host, port, p.caFile, p.host, &cert);
        auto r = post(signIn, p.host, initRequest(p, port, group));
        if (r.body.find(R"(type="complete")") == std::string::npos)
            throw std::runtime_error("sign-in did not complete: " + r.statusLine);
        cookie = r.cookie("webvpn");
    }
    Tunnel t;
    t.tls = std::make_unique<TLSStream>(p.host, port, p.caFile, p.host, &cert);
    t.tls->write("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: " + p.host +
                 "\r\nUser-Agent: tirko-gateway-bed-check\r\nCookie: webvpn=" + cookie +
                 "\r\nX-CSTP-Version: 1\r\nX-CSTP-Hostname: bed-check\r\nX-CSTP-Base-MTU: 1500\r\n"
                 "X-CSTP-Address-Type: IPv4\r\n\r\n");
    // Only the head: what follows on t.tls is tunnel frames, read later with readFrame.
    t.reply = t.tls->readResponse(true);
    return t;
}

// Ones'-complement sum of big-endian 16-bit words, folded into 16 bits and inverted; called with
// the checksum field still zero. A carry folds back in: 0x12345 becomes 0x2345 + 1 = 0x2346.
uint16_t ipChecksum(const Bytes& header) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2) sum += (header[i] << 8) | header[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// IPv4 + UDP (checksum 0: none) inside a data frame.
std::string udpFrame(const std::string& from, uint16_t fromPort, const std::string& to, uint16_t toPort,
                     const std::string& payload) {
    Bytes ip{0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0};
    in_addr a{};
    inet_pton(AF_INET, from.c_str(), &a);
    // s_addr is already in network order, so its bytes are copied as they lie in memory.
    auto* fromBytes = reinterpret_cast<const uint8_t*>(&a.s_addr);
    ip.insert(ip.end(), fromBytes, fromBytes + 4);
    inet_pton(AF_INET, to.c_str(), &a);
    auto* toBytes = reinterpret_cast<const uint8_t*>(&a.s_addr);
    ip.insert(ip.end(), toBytes, toBytes + 4);
    // The IP header's 20 bytes, the UDP header's 8 and the payload: "tirko bed echo" (14 bytes)
    // gives 42.
    auto total = static_cast<uint16_t>(20 + 8 + payload.size());
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    // Taken over the 20-byte IP header alone, before the UDP header is appended.
    auto sum = ipChecksum(ip);
    ip[10] = static_cast<uint8_t>(sum >> 8);
    ip[11] = static_cast<uint8_t>(sum);
    tirko::bytes::appendBE16(ip, fromPort);
    tirko::bytes::appendBE16(ip, toPort);
    tirko::bytes::appendBE16(ip, static_cast<uint16_t>(8 + payload.size()));
    tirko::bytes::appendBE16(ip, 0);
    ip.insert(ip.end(), payload.begin(), payload.end());
    // Magic, the IP packet's length, type 0 and a zero byte, the layout readFrame reads back.
    Bytes frame{'S', 'T', 'F', 1};
    tirko::bytes::appendBE16(frame, static_cast<uint16_t>(ip.size()));
    frame.push_back(0);
    frame.push_back(0);
    frame.insert(frame.end(), ip.begin(), ip.end());
    return tirko::bytes::toString(frame);
}

// Polls every 100 ms until check is true, or returns false once the limit has passed.
bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class GatewayBedCheck : public GatewayBedTest {};

// For each bundle, the MAC digest first tells legacy from modern, then a certificate-only init
// must come back complete, with a webvpn cookie and a Set-Cookie carrying the server's SHA-1.
TEST_F(GatewayBedCheck, CertificateInitIsCompleteWithEitherBundle) {
    const auto& p = bed();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy PKCS#12" : "modern PKCS#12");
        const auto& bundle = legacy ? p.client.legacyPKCS12Base64 : p.client.pkcs12Base64;
        EXPECT_EQ(macDigest(bundle), legacy ? "SHA1" : "SHA256");
        auto cert = loadPKCS12(bundle, p.client.passphrase);
        TLSStream tls(p.host, p.port, p.caFile, p.host, &cert);
        auto r = post(tls, p.host, initRequest(p, p.port));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_THAT(r.body, HasSubstr(R"(<config-auth client="vpn" type="complete">)"));
        EXPECT_THAT(r.body, HasSubstr("(cert profile)"));
        EXPECT_FALSE(r.cookie("webvpn").empty());
        // The gateway names its certificate in the webvpnc cookie.
        bool fingerprint = false;
        // The trailing ';' requires the fingerprint to end its cookie value, not merely start with
        // it.
        for (const auto& c : r.all("Set-Cookie")) fingerprint |= c.find("&sh:" + p.serverSHA1 + ";") != std::string::npos;
        EXPECT_TRUE(fingerprint);
    }
}

// The server certificate must pass verification both by address and by host name, and fail for any
// other name with "hostname mismatch".
TEST_F(GatewayBedCheck, ServerCertificateNamesTheAddressAndTheHostName) {
    const auto& p = bed();
    struct Case {
        std::string name;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{p.host, true}, {p.hostName, true}, {"other.tirko.test", false}}) {
        SCOPED_TRACE(c.name);
        try {
            // A temporary: constructing it runs the whole handshake, which throws when the name is
            // rejected.
            TLSStream(p.host, p.port, p.caFile, c.name, nullptr);
            EXPECT_TRUE(c.accepted);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_THAT(e.what(), HasSubstr("hostname mismatch"));
        }
    }
}

TEST_F(GatewayBedCheck, GroupsProfileOffersTheCertificateOUs) {
    const auto& p = bed();
    for (const auto* who : {&p.client, &p.twoGroups}) {
        SCOPED_TRACE(who->user);
        auto cert = loadPKCS12(who->pkcs12Base64, who->passphrase);
        TLSStream tls(p.host, p.groupsPort, p.caFile, p.host, &cert);
        auto r = post(tls, p.host, initRequest(p, p.groupsPort));
        EXPECT_THAT(r.body, HasSubstr(R"(type="auth-request")"));
        // The offered groups must equal the identity's groups, in the same order.
        EXPECT_THAT(groupOptions(r.body), ElementsAreArray(who->groups));
    }
}

TEST_F(GatewayBedCheck, GroupConfigurationReachesTheTunnel) {
    const auto& p = bed();
    struct Case {
        std::string group, dns, route;
    };
    for (const auto& c : std::vector<Case>{{"Engineering", "198.18.2.53", "198.18.2.0/255.255.255.0"},
                                           {"Sales", "198.18.2.54", "198.18.2.0/255.255.255.128"}}) {
        SCOPED_TRACE(c.group);
        // Each group's sign-in must give that group's own DNS server and split route in the
        // CONNECT reply.
        auto t = openTunnel(p, p.groupsPort, p.twoGroups, c.group);
        EXPECT_EQ(t.reply.statusLine, "HTTP/1.1 200 CONNECTED");
        EXPECT_THAT(t.reply.all("X-CSTP-DNS"), ElementsAreArray({c.dns}));
        EXPECT_THAT(t.reply.all("X-CSTP-Split-Include"), ElementsAreArray({c.route}));
        EXPECT_EQ(t.header("X-CSTP-DPD"), std::to_string(p.dpd));
        EXPECT_EQ(t.header("X-CSTP-Keepalive"), std::to_string(p.keepalive));
    }
}

// A UDP datagram sent from the tunnel address to the echo service must come back as a data frame
// with the same payload.
TEST_F(GatewayBedCheck, InnerEchoAnswersThroughTheTunnel) {
    const auto& p = bed();
    auto t = openTunnel(p, p.port, p.client);
    ASSERT_EQ(t.reply.statusLine, "HTTP/1.1 200 CONNECTED");
    auto address = t.header("X-CSTP-Address");
    ASSERT_FALSE(address.empty());
    const std::string payload = "tirko bed echo";
    t.tls->write(udpFrame(address, 40007, p.echoAddress, p.echoPort, payload));
    for (;;) {
        auto [type, packet] = t.tls->readFrame();
        // DPD and keepalive frames can arrive in between, so they are skipped until a UDP data
        // frame comes.
        if (type != 0 || packet.size() < 28 || packet[9] != 17) continue;  // DPD, keepalive, not UDP
        // 28 bytes skip the 20-byte IP header and the 8-byte UDP header.
        EXPECT_EQ(packet.substr(28), payload);
        // Bytes 20 and 21 are the UDP source port, the echo's port on its answer.
        EXPECT_EQ(static_cast<uint8_t>(packet[20]) << 8 | static_cast<uint8_t>(packet[21]), p.echoPort);
        break;
    }
}

TEST_F(GatewayBedCheck, DisconnectUserEndsTheTunnel) {
    const auto& p = bed();
    auto t = openTunnel(p, p.port, p.client);
    ASSERT_EQ(t.reply.statusLine, "HTTP/1.1 200 CONNECTED");
    // Log lines before the mark are ignored, so an earlier test's disconnect cannot satisfy the
    // check.
    auto mark = GatewayBed::logSize();
    GatewayBed::disconnectUser(p.client.user);
    // Frames may still arrive; the stream must end.
    try {
        // Loops until fill throws at the end of the stream; only that message is accepted.
        for (;;) t.tls->readFrame();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the gateway closed the connection");
    }
    EXPECT_TRUE(eventually([&] { return GatewayBed::log(mark).find("user disconnected") != std::string::npos; }));
    // Nobody is left to disconnect.
    EXPECT_THROW(GatewayBed::disconnectUser(p.client.user), tirko::testing::GatewayBedError);
}

// Sends one datagram from a port of our own to the gateway's DTLS port; ocserv logs each.
uint16_t sendDatagram(const GatewayBedParams& p) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, p.clientAddress.c_str(), &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(p.port);
    inet_pton(AF_INET, p.host.c_str(), &to.sin_addr);
    std::string hello("\x16\xfe\xff", 3);
    hello.append(60, '\0');
    sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    return ntohs(local.sin_port);
}

// Lifts the UDP drop at the end of a test, also a failed one.
struct RestoreUDP {
    ~RestoreUDP() {
        try {
            GatewayBed::dropUDP(false);
        } catch (...) {
        }
    }
};

TEST_F(GatewayBedCheck, DropUDPSilencesTheGatewayUntilRestored) {
    const auto& p = bed();
    RestoreUDP restore;
    // Whether the log after mark shows a DTLS session from this exact address and port.
    auto seen = [&](size_t mark, uint16_t port) {
        return GatewayBed::log(mark).find("new DTLS session from " + p.clientAddress + ":" + std::to_string(port)) !=
               std::string::npos;
    };

    GatewayBed::dropUDP(true);
    auto mark = GatewayBed::logSize();
    auto port = sendDatagram(p);
    // TCP keeps working meanwhile; the sign-in also gives the datagram time to arrive.
    auto cert = loadPKCS12(p.client.pkcs12Base64, p.client.passphrase);
    TLSStream tls(p.host, p.port, p.caFile, p.host, &cert);
    EXPECT_THAT(post(tls, p.host, initRequest(p, p.port)).body, HasSubstr(R"(type="complete")"));
    // Gives a datagram that got through time to be logged before the absence is checked.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(seen(mark, port));

    GatewayBed::dropUDP(false);
    mark = GatewayBed::logSize();
    port = sendDatagram(p);
    EXPECT_TRUE(eventually([&] { return seen(mark, port); }));
}

// Sends one datagram from the gateway's address inside its namespace to `port` on the host's end
// of the link, as the gateway's own socket does; the sender's error, or empty when it went out.
std::string sendFromGateway(const GatewayBedParams& p, uint16_t port) {
    const std::string command = "ip netns exec '" + p.namespaceName +
                                "' python3 -c 'import socket, sys\n"
                                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                "s.bind((sys.argv[1], 0))\n"
                                "try: s.sendto(b\"bed\", (sys.argv[2], int(sys.argv[3])))\n"
                                "except OSError as e: print(e)' " +
                                p.host + " " + p.clientAddress + " " + std::to_string(port) + " 2>&1";
    // pclose as deleter closes the pipe and waits for the command.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return "cannot run: " + command;
    std::string text;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) text.append(buffer, n);
    return text;
}

// A dropped datagram is lost on its way, as on a dead path. The sender never hears of it: a send
// that fails is an error ocserv acts on (it ends the whole session, TLS included).
TEST_F(GatewayBedCheck, DropUDPLosesTheGatewaysDatagramsWithoutFailingItsSends) {
    const auto& p = bed();
    RestoreUDP restore;
    // A socket on the client address that the gateway's datagrams are aimed at.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Closes the socket on every exit, an ASSERT's early return included.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, p.clientAddress.c_str(), &local.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    const uint16_t port = ntohs(local.sin_port);
    auto arrives = [&](int seconds) {
        timeval wait{seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[16];
        // The sender's payload "bed" is 3 bytes; a timeout or anything else counts as not arrived.
        return recv(fd, buffer, sizeof buffer, 0) == 3;
    };

    GatewayBed::dropUDP(true);
    EXPECT_EQ(sendFromGateway(p, port), "");
    EXPECT_FALSE(arrives(1));

    GatewayBed::dropUDP(false);
    EXPECT_EQ(sendFromGateway(p, port), "");
    EXPECT_TRUE(arrives(10));
}

// A command's output (stdout and stderr) and exit status.
std::pair<int, std::string> commandOutput(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "cannot run: " + command};
    std::string text;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// One entry of a bed's state file.
std::string stateEntry(const std::filesystem::path& home, const std::string& key) {
    std::ifstream in(home / "bed.env");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return "";
}

// Whether a TCP connection to the address leaves at all: a refused route fails the connect at
// once, a route out sends the SYN and leaves the connect in progress.
int connectError(const std::string& address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const int error = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    close(fd);
    return error;
}

// A bed whose link is down, or gone, is refused by the kit with the reason before any test uses it,
// and its traffic goes nowhere: the host's default route would take it off the machine. The test
// brings up a bed of its own (another slot), as it takes the link away.
TEST(GatewayBedGuard, ABedWhoseLinkIsDownOrGoneIsRefusedAndSendsNothingOffTheMachine) {
    TIRKO_REQUIRE_GATEWAY_BED();
    const std::string script = stateEntry(GatewayBed::home(), "script");
    ASSERT_FALSE(script.empty());
    // A home of its own per process, so it cannot collide with the bed the other tests use.
    const auto home = std::filesystem::temp_directory_path() / ("tirko-guarded-bed-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    struct Down {
        std::string command;
        ~Down() { commandOutput(command); }
    } down{"'" + script + "' down '" + home.string() + "'; rm -rf '" + home.string() + "'"};
    const auto [upStatus, upOutput] =
        commandOutput("'" + script + "' up '" + home.string() + "' --owner " + std::to_string(getpid()));
    ASSERT_EQ(upStatus, 0) << upOutput;
    ASSERT_EQ(GatewayBed::unavailableReason(home), std::nullopt);
    const std::string link = stateEntry(home, "host_link");
    const std::string gateway = stateEntry(home, "host");
    // Before anything breaks, traffic to the gateway leaves through the bed's own link.
    EXPECT_THAT(commandOutput("ip -o route get " + gateway).second, HasSubstr(" dev " + link + " "));

    // Points the kit at the new home for the rest of the test and puts the previous value back at
    // the end.
    struct BedHome {
        std::optional<std::string> previous;
        explicit BedHome(const std::filesystem::path& home) {
            if (const char* was = std::getenv("TIRKO_GATEWAY_BED")) previous = was;
            setenv("TIRKO_GATEWAY_BED", home.c_str(), 1);
        }
        ~BedHome() {
            if (previous)
                setenv("TIRKO_GATEWAY_BED", previous->c_str(), 1);
            else
                unsetenv("TIRKO_GATEWAY_BED");
        }
    } bedHome(home);
    const struct {
        const char* what;
        std::string command;
        std::string reason;
        std::string restore;  // what brings the bed back, if anything does
    } cases[] = {
        {"link down", "ip link set " + link + " down", "link " + link + " is down", "ip link set " + link + " up"},
        {"link gone", "ip link del " + link, "link " + link + " is gone", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [status, output] = commandOutput(c.command);
        ASSERT_EQ(status, 0) << output;

        // The kit refuses it with the reason: the state, the parameters, and a Gateway test's set-up.
        EXPECT_THAT(GatewayBed::unavailableReason(home).value_or("(usable)"), HasSubstr(c.reason));
        EXPECT_THROW(GatewayBed::params(), tirko::testing::GatewayBedError);
        // Exposes the fixture's protected SetUp so it can run outside a test; the fake reporter
        // below captures the failure it reports.
        struct Probe : GatewayBedTest {
            void TestBody() override {}
            void setUp() { SetUp(); }
        };
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            Probe().setUp();
        }
        // Set-up must report exactly one result, carrying the reason.
        EXPECT_EQ(results.size(), 1);
        if (results.size() > 0) {
            EXPECT_THAT(results.GetTestPartResult(0).message(), HasSubstr(c.reason));
        }

        // Nothing leaves: the host has no route to the gateway's address, and a connection fails
        // before its first packet.
        const auto route = commandOutput("ip -o route get " + gateway);
        EXPECT_NE(route.first, 0) << route.second;
        EXPECT_THAT(route.second, Not(HasSubstr(" dev "))) << "a route out of the machine";
        // The connect must fail at once; EINPROGRESS would mean a SYN left the machine.
        EXPECT_EQ(connectError(gateway, 443), EHOSTUNREACH) << "the SYN went out";

        if (!c.restore.empty()) {
            const auto restored = commandOutput(c.restore);
            ASSERT_EQ(restored.first, 0) << restored.second;
            // Bringing the link back up must make the bed usable again.
            EXPECT_EQ(GatewayBed::unavailableReason(home), std::nullopt) << "the link back up, its route with it";
        }
    }
}

// The kit's own reading of the state folder; runs everywhere.
TEST(TestBedState, ReasonsWhyTheBedCannotBeUsed) {
    // A folder per process, holding only the state file each case writes.
    auto dir = std::filesystem::temp_directory_path() / ("tirko-bed-state-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        std::optional<std::string> state;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "tests/kit/bed/gateway-bed up " + dir.string()},
             {"available=no\nreason=the gateway test bed needs root (network namespaces, veth links, ocserv)\n",
              "the gateway test bed needs root (network namespaces, veth links, ocserv)"},
             {"available=no\n", "the gateway test bed is not up"},
             {"available=yes\nnamespace=tirko-gw-none\n", "its network namespace tirko-gw-none no longer exists"},
         }) {
        SCOPED_TRACE(c.state.value_or("(no state file)"));
        // Removed first, so the no-state case sees no file and no case sees the one before it.
        std::filesystem::remove(dir / "bed.env");
        if (c.state) std::ofstream(dir / "bed.env") << *c.state;
        auto reason = GatewayBed::unavailableReason(dir);
        ASSERT_TRUE(reason);
        EXPECT_THAT(*reason, HasSubstr(c.reason));
    }
    std::filesystem::remove_all(dir);
}

// A Gateway test without its bed passes only where the machine cannot host one; where it can, the
// test fails with the reason.
TEST(TestBedState, WithoutTheBedAGatewayTestFailsWhereTheMachineCanHostIt) {
    // Calls the fixture's SetUp outside a test so its single result can be captured and inspected.
    struct Probe : GatewayBedTest {
        void TestBody() override {}
        void setUp() { SetUp(); }
    };
    const auto empty = std::filesystem::temp_directory_path() / ("tirko-no-bed-" + std::to_string(getpid()));
    const char* was = std::getenv("TIRKO_GATEWAY_BED");
    const std::string previous = was ? was : "";
    // An empty folder: the bed has no state there.
    setenv("TIRKO_GATEWAY_BED", empty.c_str(), 1);
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        Probe().setUp();
    }
    if (was)
        setenv("TIRKO_GATEWAY_BED", previous.c_str(), 1);
    else
        unsetenv("TIRKO_GATEWAY_BED");
    ASSERT_EQ(results.size(), 1);
    const auto& result = results.GetTestPartResult(0);
    // Read here, apart from the kit's own check, so that a kit which stops expecting the bed fails.
    const bool machineCanHost = ::geteuid() == 0 && std::filesystem::exists("/dev/net/tun");
    // Where root and /dev/net/tun are present, a missing bed is a fatal failure; elsewhere the
    // test is skipped.
    EXPECT_EQ(result.type(), machineCanHost ? ::testing::TestPartResult::kFatalFailure
                                            : ::testing::TestPartResult::kSkip);
    EXPECT_THAT(result.message(), HasSubstr("no state in " + empty.string()));
}

TEST(TestBedState, MissingEntryIsNamed) {
    try {
        // Has available and host but not host_name, which must be named in the error.
        GatewayBed::parse("available=yes\nhost=198.18.0.2\n");
        FAIL() << "parsed an incomplete state";
    } catch (const tirko::testing::GatewayBedError& e) {
        EXPECT_STREQ(e.what(), "gateway bed state has no host_name");
    }
}

}  // namespace
