/*
 * Plays the server side of a DTLS handshake keyed by a known master secret and session id, over a
 * loopback UDP socket. receive records the sender's address, and send replies to that address.
 * serverFlight answers a parsed ClientHello, derives the keys and creates the record layer. Until
 * serverFlight runs, seal and repeatedFlight throw, and open and readClientFinished return
 * nullopt. transcript_ keeps the ClientHello, ServerHello and Finished so that the client's
 * Finished can be checked against them.
 */
#include "kit/anyconnect/fake_dtls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "anyconnect/dtls_handshake.hpp"

namespace tirko::testing {

namespace {

// Reads errno when called, so it must come directly after the failing call.
std::system_error lastError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

}  // namespace

FakeDTLSPeer::FakeDTLSPeer(Bytes masterSecret, Bytes sessionID, DTLSCipherSuite cipher)
    : masterSecret_(std::move(masterSecret)), sessionID_(std::move(sessionID)), cipher_(cipher) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw lastError("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for a free port, which getsockname then reads back into
    // port_.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw lastError("bind");
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw lastError("getsockname");
    port_ = ntohs(address.sin_port);
}

FakeDTLSPeer::~FakeDTLSPeer() { shutDown(); }

// Setting fd_ to -1 makes a repeated call, including the one from the destructor, skip close;
// receive then returns nullopt at once.
void FakeDTLSPeer::shutDown() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

DTLSParams FakeDTLSPeer::clientParams(int64_t mtu, double keepalive, double dpd) const {
    // The host is loopback, matching the address the socket was bound to.
    return DTLSParams{.host = "127.0.0.1",
                      .port = port_,
                      .sessionID = sessionID_,
                      .masterSecret = masterSecret_,
                      .cipher = cipher_,
                      .mtu = mtu,
                      .keepalive = keepalive,
                      .dpd = dpd};
}

// Returns nullopt on a closed socket or a timeout, and throws if poll or recvfrom fails. The
// 65536-byte buffer holds any UDP datagram and is then cut to the received size.
std::optional<Bytes> FakeDTLSPeer::receive(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    pollfd waitFor{fd_, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, static_cast<int>(timeout.count()));
    if (ready < 0) throw lastError("poll");
    if (ready == 0) return std::nullopt;
    Bytes datagram(65536);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) throw lastError("recvfrom");
    datagram.resize(static_cast<size_t>(n));
    const auto* raw = reinterpret_cast<const uint8_t*>(&from);
    // Each datagram overwrites the stored address, so send always answers the most recent sender.
    clientAddress_.assign(raw, raw + fromLength);
    return datagram;
}

uint16_t FakeDTLSPeer::clientPort() const {
    // Returns 0 until a datagram has arrived; otherwise the stored address is read as IPv4.
    if (clientAddress_.size() < sizeof(sockaddr_in)) return 0;
    sockaddr_in address{};
    std::memcpy(&address, clientAddress_.data(), sizeof address);
    return ntohs(address.sin_port);
}

// Discards datagrams whose only opened plaintext is the single byte 0x03 or 0x04 and returns the
// first other datagram. That includes datagrams that fail to open or arrive before any keys exist.
// One deadline covers every pass, so the total wait stays within the timeout.
std::optional<Bytes> FakeDTLSPeer::receiveSkippingProbes(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is truncated to whole milliseconds, so less than 1 ms left ends the
        // wait.
        if (left.count() <= 0) return std::nullopt;
        auto datagram = receive(left);
        if (!datagram) return std::nullopt;
        auto plaintexts = open(*datagram);
        const bool probe = plaintexts && plaintexts->size() == 1 && plaintexts->front().size() == 1 &&
                           (plaintexts->front()[0] == 0x03 || plaintexts->front()[0] == 0x04);
        if (!probe) return datagram;
    }
}

bool FakeDTLSPeer::answerProbe(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto datagram = receive(left);
        if (!datagram) return false;
        // Matches only a datagram that opens to exactly one record holding 0x03; every other
        // datagram is dropped.
        if (open(*datagram) == std::vector<Bytes>{Bytes{0x03}}) {
            send(seal(Bytes{0x04}));
            return true;
        }
    }
}

void FakeDTLSPeer::send(std::span<const uint8_t> datagram) {
    // The reply address is learned only by receive.
    if (clientAddress_.empty()) throw std::logic_error("the fake DTLS peer has not heard from a client yet");
    if (::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(clientAddress_.data()),
                 static_cast<socklen_t>(clientAddress_.size())) < 0)
        throw lastError("sendto");
}

std::optional<SeenClientHello> FakeDTLSPeer::parseClientHello(std::span<const uint8_t> datagram) {
    auto records = DTLSRecord::parseDatagram(datagram);
    if (records.size() != 1 || records[0].type != dtls::handshake || records[0].epoch != 0) return std::nullopt;
    auto message = DTLSHandshake::parse(records[0].fragment);
    if (!message || message->first.type != DTLSHandshake::clientHello) return std::nullopt;
    const Bytes& body = message->first.body;
    SeenClientHello hello;
    hello.recordSeq = records[0].seq;
    hello.messageSeq = message->first.messageSeq;
    hello.message = message->first.raw;
    // Starts at 2 to skip the two version bytes before the 32-byte random. Any field that runs
    // past the body makes the result nullopt. Compression and extensions are not read.
    size_t at = 2;
    // Advances the position only when the bytes exist, so a failed read leaves it unchanged.
    auto take = [&](size_t n) -> std::optional<Bytes> {
        auto part = safeSubdata(body, static_cast<int64_t>(at), static_cast<int64_t>(n));
        if (part) at += n;
        return part;
    };
    auto random = take(32);
    auto idLength = readBigEndian(body, static_cast<int64_t>(at), 1);
    if (!random || !idLength) return std::nullopt;
    ++at;
    auto id = take(*idLength);
    auto cookieLength = readBigEndian(body, static_cast<int64_t>(at), 1);
    if (!id || !cookieLength) return std::nullopt;
    ++at;
    auto cookie = take(*cookieLength);
    auto suitesLength = readBigEndian(body, static_cast<int64_t>(at), 2);
    if (!cookie || !suitesLength) return std::nullopt;
    at += 2;
    // A length of 6 yields three suites; an odd last byte is ignored.
    for (uint64_t i = 0; i < *suitesLength / 2; ++i) {
        auto suite = readBigEndian(body, static_cast<int64_t>(at), 2);
        if (!suite) return std::nullopt;
        hello.suites.push_back(static_cast<uint16_t>(*suite));
        at += 2;
    }
    hello.random = std::move(*random);
    hello.sessionID = std::move(*id);
    hello.cookie = std::move(*cookie);
    return hello;
}

Bytes FakeDTLSPeer::helloVerifyRequest(std::span<const uint8_t> cookie) const {
    // The cookie length is a single byte, so a cookie longer than 255 bytes gets a truncated
    // length.
    Bytes body = {0xFE, 0xFF, static_cast<uint8_t>(cookie.size())};
    body.insert(body.end(), cookie.begin(), cookie.end());
    return DTLSRecord::buildEpoch0(dtls::handshake, 0,
                                   DTLSHandshake::build(DTLSHandshake::helloVerifyRequest, 0, body));
}

Bytes FakeDTLSPeer::serverFlight(const SeenClientHello& hello, const FlightOptions& options) {
    const Bytes serverRandom = makeClientRandom();
    Bytes body = {0xFE, 0xFD};
    body.insert(body.end(), serverRandom.begin(), serverRandom.end());
    // The echoed session id defaults to the peer's own id, and the suite defaults to its cipher.
    const Bytes& echoed = options.echoedSessionID ? *options.echoedSessionID : sessionID_;
    body.push_back(static_cast<uint8_t>(echoed.size()));
    body.insert(body.end(), echoed.begin(), echoed.end());
    bytes::appendBE16(body, options.selectSuite.value_or(cipher_.rawValue()));
    body.push_back(0x00);  // null compression, no extensions
    // The ServerHello reuses the client's message sequence, and Finished takes the next value.
    const Bytes serverHello = DTLSHandshake::build(DTLSHandshake::serverHello, hello.messageSeq, body);

    DTLSKeys keys = deriveDTLSKeys(masterSecret_, hello.random, serverRandom, cipher_);
    // The keys come out from the client's side, so the writes are swapped: this peer seals with
    // the server keys and opens with the client keys.
    std::swap(keys.clientWriteKey, keys.serverWriteKey);
    std::swap(keys.clientWriteIV, keys.serverWriteIV);
    layer_ = std::make_unique<DTLSRecordLayer>(cipher_, std::move(keys));

    // The transcript restarts from the ClientHello, so calling serverFlight again rebuilds it from
    // scratch.
    transcript_ = hello.message;
    transcript_.insert(transcript_.end(), serverHello.begin(), serverHello.end());
    Bytes verifyData =
        finishedVerifyData(masterSecret_, "server finished", transcriptHash(transcript_, cipher_), cipher_);
    // Flipping one bit makes the client's Finished check fail. finishedIsNotFinished instead
    // labels the message with the wrong handshake type.
    if (options.corruptFinished) verifyData[0] ^= 0x01;
    const Bytes finished =
        DTLSHandshake::build(options.finishedIsNotFinished ? DTLSHandshake::serverHello : DTLSHandshake::finished,
                             static_cast<uint16_t>(hello.messageSeq + 1), verifyData);
    // The Finished is added after its own verify data is computed, so the client's Finished is
    // checked over all three messages.
    transcript_.insert(transcript_.end(), finished.begin(), finished.end());

    serverHello_ = serverHello;
    finished_ = finished;
    // Pre-incrementing gives every epoch-0 record a new sequence number, and the counter carries
    // across flights.
    Bytes datagram = DTLSRecord::buildEpoch0(dtls::handshake, ++epoch0Seq_, serverHello);
    // Without withFinished, only the ServerHello goes out, but the keys and transcript are already
    // set for a later repeatedFlight.
    if (options.withFinished) {
        const uint8_t ccs[] = {0x01};
        const Bytes change = DTLSRecord::buildEpoch0(dtls::changeCipherSpec, ++epoch0Seq_, ccs);
        const Bytes sealed = layer_->seal(dtls::handshake, finished);
        datagram.insert(datagram.end(), change.begin(), change.end());
        datagram.insert(datagram.end(), sealed.begin(), sealed.end());
    }
    return datagram;
}

// Resends the stored messages with new epoch-0 sequence numbers and always includes the
// change-cipher-spec and sealed Finished.
Bytes FakeDTLSPeer::repeatedFlight() {
    if (!layer_) throw std::logic_error("the fake DTLS peer has sent no flight yet");
    const uint8_t ccs[] = {0x01};
    Bytes datagram = DTLSRecord::buildEpoch0(dtls::handshake, ++epoch0Seq_, serverHello_);
    const Bytes change = DTLSRecord::buildEpoch0(dtls::changeCipherSpec, ++epoch0Seq_, ccs);
    const Bytes sealed = layer_->seal(dtls::handshake, finished_);
    datagram.insert(datagram.end(), change.begin(), change.end());
    datagram.insert(datagram.end(), sealed.begin(), sealed.end());
    return datagram;
}

std::optional<SeenClientFinished> FakeDTLSPeer::readClientFinished(std::span<const uint8_t> datagram) const {
    if (!layer_) return std::nullopt;
    auto records = DTLSRecord::parseDatagram(datagram);
    // The datagram must hold exactly an epoch-0 change-cipher-spec of the single byte 0x01,
    // followed by an epoch-1 handshake record.
    if (records.size() != 2 || records[0].type != dtls::changeCipherSpec || records[0].epoch != 0 ||
        records[0].fragment != Bytes{0x01} || records[1].type != dtls::handshake || records[1].epoch != 1)
        return std::nullopt;
    Bytes plaintext;
    try {
        plaintext = layer_->open(records[1]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto message = DTLSHandshake::parse(plaintext);
    if (!message || message->first.type != DTLSHandshake::finished) return std::nullopt;
    SeenClientFinished seen;
    seen.changeCipherSpecSeq = records[0].seq;
    seen.finishedRecordSeq = records[1].seq;
    seen.messageSeq = message->first.messageSeq;
    // A wrong verify value still returns a result with the flag false, so tests can assert on it.
    seen.verifyDataMatches = message->first.body == finishedVerifyData(masterSecret_, "client finished",
                                                                       transcriptHash(transcript_, cipher_), cipher_);
    return seen;
}

Bytes FakeDTLSPeer::seal(std::span<const uint8_t> plaintext) {
    if (!layer_) throw std::logic_error("the fake DTLS peer has no keys yet");
    return layer_->seal(dtls::applicationData, plaintext);
}

std::optional<std::vector<Bytes>> FakeDTLSPeer::open(std::span<const uint8_t> datagram) const {
    if (!layer_) return std::nullopt;
    std::vector<Bytes> plaintexts;
    for (const auto& record : DTLSRecord::parseDatagram(datagram)) {
        // Records that are not epoch 1 are skipped. A datagram holding none of them gives an empty
        // vector, not nullopt.
        if (record.epoch != 1) continue;
        try {
            plaintexts.push_back(layer_->open(record));
        } catch (const std::exception&) {
            // One record that fails to open makes the whole datagram nullopt.
            return std::nullopt;
        }
    }
    return plaintexts;
}

}  // namespace tirko::testing
