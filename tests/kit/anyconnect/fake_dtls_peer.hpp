#pragma once

// The gateway's half of the resumed DTLS 1.2 channel, on loopback UDP, driven step by step from a
// test: it reads the client's datagrams, parses its ClientHellos, answers with a cookie request or
// the server flight (optionally with a wrong suite or a wrong Finished), checks the client's final
// flight, and seals and opens epoch-1 records. Built from the engine's own DTLS building blocks
// with the key directions swapped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "anyconnect/cstp_connect.hpp"
#include "anyconnect/dtls_record.hpp"
#include "support/bytes.hpp"

namespace tirko::testing {

struct SeenClientHello {
    uint64_t recordSeq = 0;
    uint16_t messageSeq = 0;
    Bytes random;
    Bytes sessionID;
    Bytes cookie;
    std::vector<uint16_t> suites;
    Bytes message;  // the handshake message, header included: the transcript's start
};

struct SeenClientFinished {
    uint64_t changeCipherSpecSeq = 0;
    uint64_t finishedRecordSeq = 0;
    uint16_t messageSeq = 0;
    bool verifyDataMatches = false;
};

class FakeDTLSPeer {
public:
    // The session the CONNECT exchange agreed: master secret, session id and suite.
    FakeDTLSPeer(Bytes masterSecret, Bytes sessionID, DTLSCipherSuite cipher);
    ~FakeDTLSPeer();
    FakeDTLSPeer(const FakeDTLSPeer&) = delete;
    FakeDTLSPeer& operator=(const FakeDTLSPeer&) = delete;

    uint16_t port() const { return port_; }
    // When the secret is only known once the client's CONNECT request has been read.
    void setMasterSecret(Bytes masterSecret) { masterSecret_ = std::move(masterSecret); }
    // What a client needs to reach this peer (host 127.0.0.1).
    DTLSParams clientParams(int64_t mtu = 1400, double keepalive = 20, double dpd = 30) const;

    // The next datagram from the client within `timeout`; remembers the client's address.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout);
    // The UDP port the last datagram came from (0 before the first).
    uint16_t clientPort() const;
    // The next datagram that is not an epoch-1 record of DPD traffic (0x03/0x04), within `timeout`.
    std::optional<Bytes> receiveSkippingProbes(std::chrono::milliseconds timeout);
    // Reads client datagrams until a dead-peer request (0x03) and answers it; false when none came
    // within `timeout`. What came before it is dropped.
    bool answerProbe(std::chrono::milliseconds timeout);
    // To the client's last address.
    void send(std::span<const uint8_t> datagram);
    // Stops receiving: later client datagrams draw ICMP port-unreachable.
    void shutDown();

    static std::optional<SeenClientHello> parseClientHello(std::span<const uint8_t> datagram);

    Bytes helloVerifyRequest(std::span<const uint8_t> cookie) const;

    struct FlightOptions {
        std::optional<uint16_t> selectSuite;  // another suite in the ServerHello
        std::optional<Bytes> echoedSessionID; // another session id in the ServerHello
        bool corruptFinished = false;         // flips a byte of the server's verify data
        bool withFinished = true;             // leave out the ChangeCipherSpec and the Finished
        bool finishedIsNotFinished = false;   // the epoch-1 record carries another handshake type
    };
    // ServerHello, ChangeCipherSpec and the encrypted Finished in one datagram, answering `hello`
    // (whose message starts the transcript). Keys the peer's record layer.
    Bytes serverFlight(const SeenClientHello& hello, const FlightOptions& options);
    Bytes serverFlight(const SeenClientHello& hello) { return serverFlight(hello, FlightOptions{}); }
    // The last server flight sent again as a DTLS peer repeats it: the same messages in records with
    // new record numbers.
    Bytes repeatedFlight();

    // Reads the client's final datagram against the transcript of the last serverFlight.
    std::optional<SeenClientFinished> readClientFinished(std::span<const uint8_t> datagram) const;

    // One epoch-1 record from the gateway with this plaintext (type byte first).
    Bytes seal(std::span<const uint8_t> plaintext);
    // The plaintext of each epoch-1 record of a client datagram; absent when one fails to open.
    std::optional<std::vector<Bytes>> open(std::span<const uint8_t> datagram) const;

private:
    Bytes masterSecret_;
    Bytes sessionID_;
    DTLSCipherSuite cipher_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<uint8_t> clientAddress_;
    Bytes transcript_;  // through the server's Finished
    Bytes serverHello_, finished_;  // of the last server flight
    std::unique_ptr<DTLSRecordLayer> layer_;
    uint64_t epoch0Seq_ = 0;
};

}  // namespace tirko::testing
