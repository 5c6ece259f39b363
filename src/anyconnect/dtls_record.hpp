#pragma once

// DTLS 1.2 records: the 13-byte header, unprotected epoch-0 records and AES-GCM protected
// epoch-1 records. Parsers never throw and never read past their input.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "anyconnect/dtls_crypto.hpp"
#include "support/bytes.hpp"

namespace tirko {

// `count` bytes at `offset` read as a big-endian number; absent when the offset is negative, the
// count is negative or above 8, or the bytes run past the end.
std::optional<uint64_t> readBigEndian(std::span<const uint8_t> bytes, int64_t offset, int64_t count);

// `count` bytes at `offset`; absent when either is negative or the range runs past the end.
std::optional<Bytes> safeSubdata(std::span<const uint8_t> bytes, int64_t offset, int64_t count);

namespace dtls {
inline constexpr uint8_t changeCipherSpec = 20;
inline constexpr uint8_t alert = 21;
inline constexpr uint8_t handshake = 22;
inline constexpr uint8_t applicationData = 23;

inline constexpr size_t recordHeaderLength = 13;
// Explicit nonce + GCM tag: a protected record is this much longer than its plaintext plus header.
inline constexpr size_t explicitNonceLength = 8;
inline constexpr size_t tagLength = 16;
// The largest plaintext whose protected fragment still fits the 16-bit length field.
inline constexpr size_t maxSealedPlaintext = 0xFFFF - explicitNonceLength - tagLength;
}  // namespace dtls

// One record inside a datagram, as views into it.
struct DTLSRecordView {
    std::span<const uint8_t> header;    // its 13 bytes
    std::span<const uint8_t> fragment;  // what its length field covers

    uint8_t type() const { return header[0]; }
    uint16_t version() const { return static_cast<uint16_t>(header[1] << 8 | header[2]); }
    uint16_t epoch() const { return static_cast<uint16_t>(header[3] << 8 | header[4]); }
    // The 48-bit record number.
    uint64_t seq() const {
        uint64_t number = 0;
        for (size_t i = 5; i < 11; ++i) number = number << 8 | header[i];
        return number;
    }
};

// Which record numbers of one epoch have come (RFC 6347, 4.1.2.6): the highest, and the 64 up to
// it. A record is new when its number is right of the window, or in it and not come yet; one left
// of the window cannot be told from a replay and counts as seen. Only records that authenticated
// are noted, so that forged ones cannot move the window.
class DTLSReplayWindow {
public:
    static constexpr uint64_t size = 64;

    bool isNew(uint64_t seq) const {
        if (!any_ || seq > highest_) return true;
        const uint64_t behind = highest_ - seq;
        return behind < size && (seen_ >> behind & 1) == 0;
    }

    void note(uint64_t seq) {
        if (!any_ || seq > highest_) {
            const uint64_t ahead = any_ ? seq - highest_ : size;
            seen_ = ahead >= size ? 1 : seen_ << ahead | 1;
            highest_ = seq;
            any_ = true;
            return;
        }
        const uint64_t behind = highest_ - seq;
        if (behind < size) seen_ |= uint64_t{1} << behind;
    }

private:
    bool any_ = false;
    uint64_t highest_ = 0;
    uint64_t seen_ = 0;  // bit i: record highest_ - i has come
};

// The complete records of a datagram in order, without copying; a truncated record and what
// follows it are dropped.
class DTLSRecordWalker {
public:
    explicit DTLSRecordWalker(std::span<const uint8_t> datagram) : rest_(datagram) {}

    std::optional<DTLSRecordView> next() {
        if (rest_.size() < dtls::recordHeaderLength) return std::nullopt;
        const auto header = rest_.first(dtls::recordHeaderLength);
        const size_t length = size_t{header[11]} << 8 | header[12];
        if (rest_.size() - dtls::recordHeaderLength < length) {
            rest_ = {};
            return std::nullopt;
        }
        const auto fragment = rest_.subspan(dtls::recordHeaderLength, length);
        rest_ = rest_.subspan(dtls::recordHeaderLength + length);
        return DTLSRecordView{header, fragment};
    }

private:
    std::span<const uint8_t> rest_;
};

// One record as received.
struct DTLSRecord {
    uint8_t type = 0;       // content type
    uint16_t version = 0;   // as received; 0xFEFD for DTLS 1.2
    uint16_t epoch = 0;
    uint64_t seq = 0;       // 48-bit sequence number
    std::array<uint8_t, 8> seqNum8{};  // epoch and sequence number exactly as on the wire
    Bytes fragment;

    // An unprotected epoch-0 record. Throws DTLSError::malformedRecord when the fragment is
    // longer than the 16-bit length field can say.
    static Bytes buildEpoch0(uint8_t contentType, uint64_t sequenceNumber, std::span<const uint8_t> fragment);

    // The complete records of a datagram in order; a truncated record and what follows it are dropped.
    static std::vector<DTLSRecord> parseDatagram(std::span<const uint8_t> datagram);
};

// AES-GCM protection of epoch-1 records: seals with the client's key, opens with the server's.
// seal and open may run on several threads at once; every sealed record takes its own sequence
// number. Each direction keeps keyed cipher contexts, so sealing neither re-keys nor allocates
// beyond the returned record.
class DTLSRecordLayer {
public:
    // Throws std::invalid_argument when the key or IV lengths do not fit the suite.
    DTLSRecordLayer(DTLSCipherSuite cipher, DTLSKeys keys);
    ~DTLSRecordLayer();
    DTLSRecordLayer(const DTLSRecordLayer&) = delete;
    DTLSRecordLayer& operator=(const DTLSRecordLayer&) = delete;

    DTLSCipherSuite cipher() const { return cipher_; }
    const DTLSKeys& keys() const { return keys_; }
    // The sequence number the next sealed record will carry.
    uint64_t sendSeqEpoch1() const { return sendSeqEpoch1_.load(std::memory_order_relaxed); }

    // One epoch-1 record: header, explicit nonce, ciphertext, tag. A plaintext above
    // dtls::maxSealedPlaintext throws DTLSError::malformedRecord and takes no sequence number;
    // an OpenSSL failure throws CryptoError and the sequence number taken is not reused.
    Bytes seal(uint8_t contentType, std::span<const uint8_t> plaintext);
    // The same for the plaintext `lead` followed by `rest`, without joining them first.
    Bytes seal(uint8_t contentType, uint8_t lead, std::span<const uint8_t> rest);
    // The same into `out` (resized to the record's length; its capacity is kept for the next one).
    void seal(uint8_t contentType, uint8_t lead, std::span<const uint8_t> rest, Bytes& out);

    // The plaintext of an epoch-1 record; any other epoch is returned as its fragment unchecked.
    // Throws DTLSError::malformedRecord for a fragment too short for nonce and tag and
    // DTLSError::decryptFailed when authentication fails.
    Bytes open(const DTLSRecord& record) const;
    // The same for an epoch-1 record still inside its datagram (`header`: its 13 bytes; `fragment`:
    // what its length field covers), decrypted straight into place: the first plaintext byte into
    // `lead`, the rest into `rest` (resized). Returns the plaintext length; `lead` is untouched when
    // it is 0. On a throw `rest` holds nothing to use.
    size_t open(std::span<const uint8_t> header, std::span<const uint8_t> fragment, uint8_t& lead, Bytes& rest) const;
    // The same, decrypting where the record lies: the fragment's bytes are not kept.
    size_t openInPlace(std::span<const uint8_t> header, std::span<uint8_t> fragment, uint8_t& lead, Bytes& rest) const;

private:
    class ContextPool;
    void sealParts(uint8_t contentType, std::span<const uint8_t> first, std::span<const uint8_t> second, Bytes& record);
    DTLSCipherSuite cipher_;
    DTLSKeys keys_;
    std::unique_ptr<ContextPool> sealContexts_;
    std::unique_ptr<ContextPool> openContexts_;
    // On a cache line of its own: every seal writes it, while the fields above are only read.
    alignas(64) std::atomic<uint64_t> sendSeqEpoch1_{0};
};

}  // namespace tirko
