#include "anyconnect/dtls_record.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tirko {

std::optional<uint64_t> readBigEndian(std::span<const uint8_t> bytes, int64_t offset, int64_t count) {
    if (offset < 0 || count < 0 || count > 8) return std::nullopt;
    const auto size = static_cast<uint64_t>(bytes.size());
    if (static_cast<uint64_t>(offset) > size || static_cast<uint64_t>(count) > size - static_cast<uint64_t>(offset))
        return std::nullopt;
    uint64_t value = 0;
    for (int64_t i = 0; i < count; ++i) value = (value << 8) | bytes[static_cast<size_t>(offset + i)];
    return value;
}

std::optional<Bytes> safeSubdata(std::span<const uint8_t> bytes, int64_t offset, int64_t count) {
    if (offset < 0 || count < 0) return std::nullopt;
    const auto size = static_cast<uint64_t>(bytes.size());
    if (static_cast<uint64_t>(offset) > size || static_cast<uint64_t>(count) > size - static_cast<uint64_t>(offset))
        return std::nullopt;
    auto first = bytes.begin() + offset;
    return Bytes(first, first + count);
}

namespace {

constexpr uint8_t versionHigh = 0xFE;
constexpr uint8_t versionLow = 0xFD;

void putBE16(uint8_t* out, size_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

void putBE48(uint8_t* out, uint64_t value) {
    for (int i = 5; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

}  // namespace

Bytes DTLSRecord::buildEpoch0(uint8_t contentType, uint64_t sequenceNumber, std::span<const uint8_t> fragment) {
    if (fragment.size() > 0xFFFF) throw DTLSError::malformedRecord();
    Bytes record(dtls::recordHeaderLength + fragment.size());
    uint8_t* p = record.data();
    p[0] = contentType;
    p[1] = versionHigh;
    p[2] = versionLow;
    p[3] = 0;
    p[4] = 0;
    putBE48(p + 5, sequenceNumber);
    putBE16(p + 11, fragment.size());
    if (!fragment.empty()) std::memcpy(p + dtls::recordHeaderLength, fragment.data(), fragment.size());
    return record;
}

std::vector<DTLSRecord> DTLSRecord::parseDatagram(std::span<const uint8_t> datagram) {
    std::vector<DTLSRecord> records;
    DTLSRecordWalker walker(datagram);
    while (const auto view = walker.next()) {
        DTLSRecord record;
        record.type = view->type();
        record.version = view->version();
        record.epoch = view->epoch();
        record.seq = *readBigEndian(view->header, 5, 6);
        std::memcpy(record.seqNum8.data(), view->header.data() + 3, 8);
        record.fragment.assign(view->fragment.begin(), view->fragment.end());
        records.push_back(std::move(record));
    }
    return records;
}

// Keyed AES-GCM contexts of one direction, in OpenSSL's TLS record mode: one call per record
// takes the additional data, one more seals or opens the record in place (explicit nonce, text,
// tag), instead of a call per step. A context carries per-operation state, so each seal or open
// borrows one for its duration. Each thread starts at its own slot, so in steady state a thread
// keeps using the same context (its key schedule stays in that core's cache) and touches no line
// another thread writes. A slot's context is keyed on first use; when more callers than slots run
// at once, the extra one keys a context for that call only.
class DTLSRecordLayer::ContextPool {
    static constexpr size_t slotCount = 8;
    static constexpr uint64_t unknownSeq = ~uint64_t{0};

    struct alignas(64) Slot {
        std::atomic<bool> busy{false};
        EVP_CIPHER_CTX* ctx = nullptr;  // owned; touched only by the holder of `busy`
        uint64_t nextSeq = unknownSeq;  // the sequence number its nonce counter stands at (sealing)
    };

public:
    // `salt`: the 4 implicit nonce bytes of this direction.
    ContextPool(DTLSCipherSuite suite, const Bytes& key, const Bytes& salt, bool encrypt)
        : cipher_(suite.keyLength() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm()),
          key_(key),
          salt_(salt),
          encrypt_(encrypt) {}

    ~ContextPool() {
        for (auto& slot : slots_) EVP_CIPHER_CTX_free(slot.ctx);
    }

    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;

    class Lease {
    public:
        explicit Lease(ContextPool& pool) {
            const size_t start = threadSlot();
            for (size_t i = 0; i < slotCount; ++i) {
                Slot& slot = pool.slots_[(start + i) % slotCount];
                if (slot.busy.load(std::memory_order_relaxed) || slot.busy.exchange(true, std::memory_order_acquire))
                    continue;
                if (!slot.ctx) {
                    try {
                        slot.ctx = pool.make();
                    } catch (...) {
                        slot.busy.store(false, std::memory_order_release);
                        throw;
                    }
                    slot.nextSeq = unknownSeq;
                }
                slot_ = &slot;
                ctx_ = slot.ctx;
                nextSeq_ = &slot.nextSeq;
                return;
            }
            ctx_ = pool.make();
            nextSeq_ = &ownSeq_;
        }
        ~Lease() {
            if (!slot_) {
                EVP_CIPHER_CTX_free(ctx_);
                return;
            }
            if (broken_) {
                EVP_CIPHER_CTX_free(slot_->ctx);
                slot_->ctx = nullptr;
            }
            slot_->busy.store(false, std::memory_order_release);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        EVP_CIPHER_CTX* get() const { return ctx_; }
        uint64_t& nextSeq() { return *nextSeq_; }
        // After a failed OpenSSL call the context is not trusted again.
        void markBroken() { broken_ = true; }

    private:
        Slot* slot_ = nullptr;
        EVP_CIPHER_CTX* ctx_ = nullptr;
        uint64_t* nextSeq_ = nullptr;
        uint64_t ownSeq_ = unknownSeq;
        bool broken_ = false;
    };

private:
    static size_t threadSlot() {
        static std::atomic<size_t> nextThread{0};
        thread_local const size_t mine = nextThread.fetch_add(1, std::memory_order_relaxed);
        return mine % slotCount;
    }

    EVP_CIPHER_CTX* make() const {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // An opening context learns its salt once; the explicit part comes with every record.
        // A sealing one gets its whole nonce before its first record (see sealParts).
        if (!ctx || !EVP_CipherInit_ex(ctx, cipher_, nullptr, key_.data(), nullptr, encrypt_ ? 1 : 0) ||
            (!encrypt_ && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, static_cast<int>(salt_.size()),
                                              const_cast<uint8_t*>(salt_.data())) <= 0)) {
            EVP_CIPHER_CTX_free(ctx);
            throw CryptoError("AES-GCM key setup");
        }
        return ctx;
    }

    const EVP_CIPHER* cipher_;
    const Bytes& key_;
    const Bytes& salt_;
    const bool encrypt_;
    std::array<Slot, slotCount> slots_;
};

namespace {

// Hands the record's additional data to the context. Its length field is that of what the TLS
// mode is given: explicit nonce and text when sealing, plus the tag when opening.
bool setRecordAAD(EVP_CIPHER_CTX* ctx, uint8_t (&aad)[13]) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad, sizeof aad),
        OSSL_PARAM_construct_end(),
    };
    return EVP_CIPHER_CTX_set_params(ctx, params) > 0;
}

}  // namespace

DTLSRecordLayer::DTLSRecordLayer(DTLSCipherSuite cipher, DTLSKeys keys) : cipher_(cipher), keys_(std::move(keys)) {
    if (keys_.clientWriteKey.size() != cipher_.keyLength() || keys_.serverWriteKey.size() != cipher_.keyLength() ||
        keys_.clientWriteIV.size() != 4 || keys_.serverWriteIV.size() != 4)
        throw std::invalid_argument("DTLS keys do not fit the cipher suite");
    sealContexts_ = std::make_unique<ContextPool>(cipher_, keys_.clientWriteKey, keys_.clientWriteIV, true);
    openContexts_ = std::make_unique<ContextPool>(cipher_, keys_.serverWriteKey, keys_.serverWriteIV, false);
}

DTLSRecordLayer::~DTLSRecordLayer() = default;

Bytes DTLSRecordLayer::seal(uint8_t contentType, std::span<const uint8_t> plaintext) {
    Bytes record;
    sealParts(contentType, {}, plaintext, record);
    return record;
}

Bytes DTLSRecordLayer::seal(uint8_t contentType, uint8_t lead, std::span<const uint8_t> rest) {
    Bytes record;
    sealParts(contentType, std::span<const uint8_t>(&lead, 1), rest, record);
    return record;
}

void DTLSRecordLayer::seal(uint8_t contentType, uint8_t lead, std::span<const uint8_t> rest, Bytes& out) {
    sealParts(contentType, std::span<const uint8_t>(&lead, 1), rest, out);
}

void DTLSRecordLayer::sealParts(uint8_t contentType, std::span<const uint8_t> first, std::span<const uint8_t> second,
                                Bytes& record) {
    const size_t plaintextLength = first.size() + second.size();
    if (plaintextLength > dtls::maxSealedPlaintext) throw DTLSError::malformedRecord();
    // One atomic step: no two records may share a sequence number, hence a GCM nonce.
    const uint64_t seq = sendSeqEpoch1_.fetch_add(1, std::memory_order_relaxed);

    const size_t fragmentLength = dtls::explicitNonceLength + plaintextLength + dtls::tagLength;
    record.resize(dtls::recordHeaderLength + fragmentLength);
    uint8_t* header = record.data();
    uint8_t* seqNum8 = header + 3;
    uint8_t* fragment = header + dtls::recordHeaderLength;
    uint8_t* text = fragment + dtls::explicitNonceLength;

    header[0] = contentType;
    header[1] = versionHigh;
    header[2] = versionLow;
    seqNum8[0] = 0x00;
    seqNum8[1] = 0x01;
    putBE48(seqNum8 + 2, seq);
    putBE16(header + 11, fragmentLength);
    if (!first.empty()) std::memcpy(text, first.data(), first.size());
    if (!second.empty()) std::memcpy(text + first.size(), second.data(), second.size());

    uint8_t aad[13];
    std::memcpy(aad, seqNum8, 8);
    aad[8] = contentType;
    aad[9] = versionHigh;
    aad[10] = versionLow;
    putBE16(aad + 11, dtls::explicitNonceLength + plaintextLength);

    ContextPool::Lease lease(*sealContexts_);
    EVP_CIPHER_CTX* ctx = lease.get();
    // The context writes its nonce counter as the explicit nonce and steps it once per record: it
    // is set to this record's sequence number unless it stands there already.
    bool ok = true;
    if (lease.nextSeq() != seq) {
        uint8_t nonce[12];
        std::memcpy(nonce, keys_.clientWriteIV.data(), 4);
        std::memcpy(nonce + 4, seqNum8, 8);
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, -1, nonce) > 0;
    }
    ok = ok && setRecordAAD(ctx, aad) &&
         EVP_Cipher(ctx, fragment, fragment, static_cast<unsigned>(fragmentLength)) == static_cast<int>(fragmentLength) &&
         // The nonce that went out must be this record's: never one another record had.
         std::memcmp(fragment, seqNum8, dtls::explicitNonceLength) == 0;
    if (!ok) {
        lease.markBroken();
        throw CryptoError("AES-GCM seal");
    }
    lease.nextSeq() = seq + 1;
}

Bytes DTLSRecordLayer::open(const DTLSRecord& record) const {
    if (record.epoch != 1) return record.fragment;
    uint8_t header[dtls::recordHeaderLength];
    header[0] = record.type;
    putBE16(header + 1, record.version);
    std::memcpy(header + 3, record.seqNum8.data(), 8);
    putBE16(header + 11, record.fragment.size() & 0xFFFF);
    uint8_t lead = 0;
    Bytes rest;
    const size_t length = open(header, record.fragment, lead, rest);
    if (length > 0) rest.insert(rest.begin(), lead);
    return rest;
}

size_t DTLSRecordLayer::open(std::span<const uint8_t> header, std::span<const uint8_t> fragment, uint8_t& lead,
                             Bytes& rest) const {
    // The TLS mode opens in place: the record is copied into this thread's own buffer first.
    thread_local Bytes work;
    work.assign(fragment.begin(), fragment.end());
    return openInPlace(header, work, lead, rest);
}

size_t DTLSRecordLayer::openInPlace(std::span<const uint8_t> header, std::span<uint8_t> fragment, uint8_t& lead,
                                    Bytes& rest) const {
    if (header.size() != dtls::recordHeaderLength) throw DTLSError::malformedRecord();
    if (fragment.size() < dtls::explicitNonceLength + dtls::tagLength || fragment.size() > 0xFFFF)
        throw DTLSError::malformedRecord();
    const size_t plaintextLength = fragment.size() - dtls::explicitNonceLength - dtls::tagLength;
    // Sequence number, type and version, then the length of nonce, text and tag.
    uint8_t aad[13];
    std::memcpy(aad, header.data() + 3, 8);
    std::memcpy(aad + 8, header.data(), 3);
    putBE16(aad + 11, fragment.size());

    ContextPool::Lease lease(*openContexts_);
    EVP_CIPHER_CTX* ctx = lease.get();
    // EVP_Cipher answers with the length it was given, or -1 when the tag does not match.
    const bool ok = setRecordAAD(ctx, aad) &&
                    EVP_Cipher(ctx, fragment.data(), fragment.data(), static_cast<unsigned>(fragment.size())) ==
                        static_cast<int>(fragment.size());
    if (!ok) {
        // Keep the thread's OpenSSL error queue clean for the TLS code that shares the thread.
        ERR_clear_error();
        throw DTLSError::decryptFailed();
    }
    const uint8_t* text = fragment.data() + dtls::explicitNonceLength;
    if (plaintextLength == 0) {
        rest.clear();
        return 0;
    }
    lead = text[0];
    rest.assign(text + 1, text + plaintextLength);
    return plaintextLength;
}

}  // namespace tirko
