/*
 * Tests the DTLS record layer. It covers bounded big-endian reads, epoch-0 record building and
 * datagram splitting, the 64-number replay window, and `DTLSRecordLayer` sealing and opening
 * AES-GCM records in epoch 1. Keys come from `deriveDTLSKeys` with fixed inputs, and `mirrored`
 * swaps the directions so a second layer can act as the gateway. Each sealed datagram goes back
 * through `DTLSRecord::parseDatagram` before it is opened, so framing and crypto are checked
 * together. The last test runs seals and opens from several threads at once to show that sequence
 * numbers are handed out atomically.
 */
#include "anyconnect/dtls_record.hpp"

#include "kit/core/test_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tirko {
namespace {

using testing::counting;

// Fixed master secret and randoms, so every run derives the same keys for a given suite.
DTLSKeys keysFor(DTLSCipherSuite suite) {
    return deriveDTLSKeys(counting(48, 1), counting(32, 0x40), counting(32, 0x80), suite);
}

// The gateway's view of the same session: it seals with the server key and opens with the client key.
DTLSKeys mirrored(const DTLSKeys& keys) {
    // The first two fields are the write keys and the last two the IVs. Swapping each pair gives
    // the peer's keys.
    return DTLSKeys{keys.serverWriteKey, keys.clientWriteKey, keys.serverWriteIV, keys.clientWriteIV};
}

// Expects exactly one record in the datagram. If there is none it returns a default record, so the
// test body goes on and fails at its own checks instead of crashing.
DTLSRecord single(const Bytes& datagram) {
    auto records = DTLSRecord::parseDatagram(datagram);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? DTLSRecord{} : records.front();
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Each case runs through both helpers. `readBigEndian` also fails when the count exceeds 8 bytes,
// while `safeSubdata` takes any in-range span. Negative values and offset+count overflow must give
// nothing.
TEST(DTLSWire, BoundedReads) {
    const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    struct Case {
        int64_t offset, count;
        std::optional<uint64_t> number;
        std::optional<Bytes> sub;
    } cases[] = {
        {0, 2, 0x0102, Bytes{1, 2}},
        {7, 2, 0x0809, Bytes{8, 9}},                         // up to the last byte
        {9, 0, 0, Bytes{}},                                  // empty range at the end
        {8, 2, std::nullopt, std::nullopt},                  // one byte past the end
        {10, 0, std::nullopt, std::nullopt},                 // offset past the end
        {-1, 1, std::nullopt, std::nullopt},
        {0, -1, std::nullopt, std::nullopt},
        {1, 8, 0x0203040506070809, slice(data, 1, 9)},
        {0, 9, std::nullopt, data},                          // too wide for a number, fine as bytes
        {INT64_MAX, 2, std::nullopt, std::nullopt},          // no overflow of offset + count
        {2, INT64_MAX, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " count " << c.count);
        EXPECT_EQ(readBigEndian(data, c.offset, c.count), c.number);
        EXPECT_EQ(safeSubdata(data, c.offset, c.count), c.sub);
    }
}

TEST(DTLSWire, Epoch0RecordsAndDatagrams) {
    const Bytes hello = {0xAA, 0xBB, 0xCC};
    // Epoch-0 header: type, version FE FD, 2-byte epoch, 6-byte sequence, 2-byte length. The high
    // 16 bits of the given sequence (0xFFFF here) are dropped.
    Bytes first = DTLSRecord::buildEpoch0(dtls::handshake, 0xFFFF123456789ABC, hello);
    EXPECT_EQ(bytes::toHex(first), "16fefd" "0000" "123456789abc" "0003" "aabbcc");  // low 48 bits only
    Bytes ccs = DTLSRecord::buildEpoch0(dtls::changeCipherSpec, 2, Bytes{0x01});
    EXPECT_EQ(bytes::toHex(ccs), "14fefd0000000000000002000101");

    Bytes datagram = first;
    datagram.insert(datagram.end(), ccs.begin(), ccs.end());
    auto both = DTLSRecord::parseDatagram(datagram);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].type, dtls::handshake);
    EXPECT_EQ(both[0].version, 0xFEFD);
    EXPECT_EQ(both[0].epoch, 0);
    EXPECT_EQ(both[0].seq, 0x123456789ABCu);
    // `seqNum8` holds the epoch and 48-bit sequence together as 8 bytes, in the same order as on
    // the wire.
    EXPECT_EQ(bytes::toHex(both[0].seqNum8.data(), 8), "0000123456789abc");
    EXPECT_EQ(both[0].fragment, hello);
    EXPECT_EQ(both[1].type, dtls::changeCipherSpec);
    EXPECT_EQ(both[1].seq, 2u);
    EXPECT_EQ(both[1].fragment, Bytes{0x01});

    // Version, type and epoch are reported as received, not checked.
    Bytes odd = {0x63, 0x12, 0x34, 0xAB, 0xCD, 0, 0, 0, 0, 0, 7, 0, 0};
    auto oddRecords = DTLSRecord::parseDatagram(odd);
    ASSERT_EQ(oddRecords.size(), 1u);
    EXPECT_EQ(oddRecords[0].version, 0x1234);
    EXPECT_EQ(oddRecords[0].epoch, 0xABCD);
    EXPECT_EQ(oddRecords[0].seq, 7u);
    EXPECT_TRUE(oddRecords[0].fragment.empty());

    // Parsing stops at the first record it cannot frame and keeps the records before it. Trailing
    // bytes shorter than a 13-byte header are ignored. A length of 65535 with only 100 bytes
    // behind it yields no records.
    struct Case {
        const char* what;
        Bytes datagram;
        size_t records;
    } cases[] = {
        {"empty", {}, 0},
        {"short header", slice(first, 0, 12), 0},
        {"record and 12 stray bytes", [&] { Bytes d = first; d.resize(d.size() + 12, 0x16); return d; }(), 1},
        {"first record claims more than remains", slice(first, 0, first.size() - 1), 0},
        {"second record truncated", slice(datagram, 0, datagram.size() - 1), 1},
        {"length field claims 65535", [] { Bytes d(13 + 100); d[11] = 0xFF; d[12] = 0xFF; return d; }(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(DTLSRecord::parseDatagram(c.datagram).size(), c.records) << c.what;
}

// Record numbers in the order they arrive, each with whether it is new; a new one is noted as if
// it authenticated. The window is the highest number and the 63 below it.
TEST(DTLSReplayWindow, NewNumbersOnlyOnce) {
    struct Step {
        uint64_t seq;
        bool isNew;
    };
    const uint64_t top = (uint64_t{1} << 48) - 1;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"in order, each once", {{0, true}, {0, false}, {1, true}, {2, true}, {1, false}, {0, false}}},
        {"the first need not be 0", {{1000, true}, {999, true}, {1000, false}, {999, false}}},
        {"overtaken within the window", {{10, true}, {12, true}, {11, true}, {11, false}, {10, false}}},
        {"the left edge and past it", {{0, true}, {64, true}, {1, true}, {0, false}, {65, true}, {1, false}, {2, true}}},
        {"a jump past the whole window", {{5, true}, {500, true}, {5, false}, {437, true}, {436, false}, {501, true}}},
        {"up to the last 48-bit number", {{top - 1, true}, {top, true}, {top - 1, false}, {top, false}, {top - 63, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DTLSReplayWindow window;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            EXPECT_EQ(window.isNew(step.seq), step.isNew) << "step " << i << ", record " << step.seq;
            // Only numbers reported as new are noted, just as a caller notes a record only after
            // it opens.
            if (step.isNew) window.note(step.seq);
        }
    }
    // A number that was only asked about, as for a record that failed to open, is still new.
    DTLSReplayWindow window;
    window.note(7);
    EXPECT_TRUE(window.isNew(8));
    EXPECT_TRUE(window.isNew(8));
    EXPECT_TRUE(window.isNew(6));
}

// A sealed record is 37 bytes longer than its plaintext: a 13-byte header, an 8-byte explicit
// nonce and a 16-byte tag. The first seal uses epoch 1, sequence 0.
TEST(DTLSRecordLayer, SealLayoutAndSequence) {
    const auto suite = DTLSCipherSuite::rsaAes128GcmSha256;
    DTLSRecordLayer layer(suite, keysFor(suite));
    EXPECT_EQ(layer.sendSeqEpoch1(), 0u);

    Bytes empty = layer.seal(dtls::applicationData, {});
    ASSERT_EQ(empty.size(), 37u);
    EXPECT_EQ(bytes::toHex(slice(empty, 0, 3)), "17fefd");
    EXPECT_EQ(bytes::toHex(slice(empty, 3, 11)), "0001000000000000");
    EXPECT_EQ(bytes::toHex(slice(empty, 11, 13)), "0018");  // length 24: nonce + tag
    // The explicit nonce repeats the header's epoch and sequence bytes.
    EXPECT_EQ(bytes::toHex(slice(empty, 13, 21)), "0001000000000000");  // explicit nonce

    const Bytes packet = counting(1400, 0);
    Bytes next = layer.seal(dtls::applicationData, packet);
    ASSERT_EQ(next.size(), packet.size() + 37);
    EXPECT_EQ(bytes::toHex(slice(next, 3, 11)), "0001000000000001");
    EXPECT_EQ(bytes::toHex(slice(next, 13, 21)), "0001000000000001");
    EXPECT_EQ(layer.sendSeqEpoch1(), 2u);
    // Looks for a 32-byte run of the plaintext in the sealed output; finding it would mean the
    // data went out unencrypted.
    EXPECT_EQ(std::search(next.begin(), next.end(), packet.begin() + 100, packet.begin() + 132), next.end())
        << "plaintext visible in the record";

    // A plaintext the 16-bit length cannot carry is refused before it takes a sequence number.
    EXPECT_NO_THROW(layer.seal(dtls::applicationData, Bytes(dtls::maxSealedPlaintext)));
    try {
        layer.seal(dtls::applicationData, Bytes(dtls::maxSealedPlaintext + 1));
        ADD_FAILURE() << "oversized plaintext sealed";
    } catch (const DTLSError& e) {
        EXPECT_EQ(e.code(), DTLSError::Code::malformedRecord);
    }
    // Two earlier seals plus the one at the maximum size make 3. The refused seal took no number.
    EXPECT_EQ(layer.sendSeqEpoch1(), 3u);

    // Keys derived for the 256-bit suite do not suit the 128-bit suite, and the constructor
    // rejects them with invalid_argument.
    EXPECT_THROW(DTLSRecordLayer(suite, keysFor(DTLSCipherSuite::rsaAes256GcmSha384)), std::invalid_argument);
}

TEST(DTLSRecordLayer, KnownAnswerRecords) {
    // Worked out with an independent AES-GCM implementation: nonce = IV + seqNum8,
    // additional data = seqNum8, type, FE FD, plaintext length.
    DTLSKeys keys{counting(16, 0x00), counting(16, 0x20), Bytes{0xA0, 0xA1, 0xA2, 0xA3}, Bytes{0xB0, 0xB1, 0xB2, 0xB3}};
    DTLSRecordLayer layer(DTLSCipherSuite::rsaAes128GcmSha256, keys);
    // A 6-byte plaintext seals to a 30-byte fragment: 8 nonce bytes + 6 ciphertext bytes + 16 tag
    // bytes.
    EXPECT_EQ(bytes::toHex(layer.seal(dtls::applicationData, bytes::fromString(std::string("\0hello", 6)))),
              "17fefd0001000000000000001e0001000000000000913f6cd26c78f7365147713be0cb132d457449c884ff");
    auto fromGateway =
        bytes::fromHex("16fefd000100000000000500210001000000000005721655dd9df4d4dd966c11b3a46e394d81701e81c1a0d3d826");
    // This handshake record was sealed with the server key, so the client-side layer must open it.
    EXPECT_EQ(bytes::toString(layer.open(single(*fromGateway))), "finished!");
}

TEST(DTLSRecordLayer, PeerOpensEveryPlaintextOfEverySuite) {
    for (auto suite : DTLSCipherSuite::allCases()) {
        SCOPED_TRACE(std::string(suite.name()));
        DTLSKeys keys = keysFor(suite);
        DTLSRecordLayer client(suite, keys);
        DTLSRecordLayer gateway(suite, mirrored(keys));
        // The lengths cover empty input and one below, at and above the 16-byte AES block, plus a
        // packet-sized input.
        for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{1400}}) {
            const Bytes plaintext = counting(length, static_cast<uint8_t>(length));
            EXPECT_EQ(gateway.open(single(client.seal(dtls::applicationData, plaintext))), plaintext);
            EXPECT_EQ(client.open(single(gateway.seal(dtls::handshake, plaintext))), plaintext);

            // Sealed from a lead byte and the rest, and opened in place with the lead split off.
            if (length > 0) {
                EXPECT_EQ(gateway.open(single(client.seal(dtls::applicationData, plaintext[0],
                                                          slice(plaintext, 1, length)))),
                          plaintext);
            }
            const Bytes sealed = gateway.seal(dtls::applicationData, plaintext);
            const std::span<const uint8_t> wire(sealed);
            uint8_t lead = 0xEE;
            Bytes rest{9, 9, 9};
            // The in-place open puts the first plaintext byte in `lead`, replaces `rest` with the
            // remaining bytes (the 9s must not survive), and returns the full plaintext length.
            // For an empty plaintext `rest` ends up empty.
            EXPECT_EQ(client.open(wire.first(dtls::recordHeaderLength), wire.subspan(dtls::recordHeaderLength), lead,
                                  rest),
                      length);
            if (length > 0) rest.insert(rest.begin(), lead);
            EXPECT_EQ(rest, plaintext);
        }
        // A layer never opens its own records: the directions use different keys.
        EXPECT_THROW(client.open(single(client.seal(dtls::applicationData, Bytes{1, 2, 3}))), DTLSError);
    }
}

// Each bit of a sealed record except the length field is flipped in turn. Every such change must
// stop the plaintext from coming back.
TEST(DTLSRecordLayer, EveryFlippedBitFailsAuthentication) {
    const auto suite = DTLSCipherSuite::ecdheRsaAes256GcmSha384;
    DTLSKeys keys = keysFor(suite);
    DTLSRecordLayer client(suite, keys);
    DTLSRecordLayer gateway(suite, mirrored(keys));
    const Bytes plaintext = counting(40, 0x30);
    const Bytes sealed = client.seal(dtls::applicationData, plaintext);
    ASSERT_EQ(gateway.open(single(sealed)), plaintext);

    for (size_t byte = 0; byte < sealed.size(); ++byte) {
        if (byte == 11 || byte == 12) continue;  // the length field decides the framing, not the tag
        for (int bit = 0; bit < 8; ++bit) {
            Bytes tampered = sealed;
            tampered[byte] ^= static_cast<uint8_t>(1 << bit);
            DTLSRecord record = single(tampered);
            SCOPED_TRACE(::testing::Message() << "byte " << byte << " bit " << bit);
            // Opened in place, the epoch counts too: it is authenticated with the rest.
            uint8_t lead = 0;
            Bytes rest;
            const std::span<const uint8_t> wire(tampered);
            EXPECT_THROW(gateway.open(wire.first(dtls::recordHeaderLength), wire.subspan(dtls::recordHeaderLength),
                                      lead, rest),
                         DTLSError);
            if (byte == 3 || byte == 4) {
                // The epoch is no longer 1: such a record is handed back unopened, never as plaintext.
                EXPECT_EQ(gateway.open(record), record.fragment);
                continue;
            }
            try {
                gateway.open(record);
                ADD_FAILURE() << "tampered record opened";
            } catch (const DTLSError& e) {
                EXPECT_EQ(e.code(), DTLSError::Code::decryptFailed);
            }
        }
    }
    // Failed opens leave the layer's contexts fit for the next genuine record.
    EXPECT_EQ(gateway.open(single(sealed)), plaintext);
}

// In epoch 1 a fragment under 24 bytes, too short for nonce and tag, is malformed. From 24 bytes
// on, the tag check decides. Fragments in other epochs are returned unchanged.
TEST(DTLSRecordLayer, OpenOfShortAndUnprotectedRecords) {
    const auto suite = DTLSCipherSuite::rsaAes128GcmSha256;
    DTLSRecordLayer layer(suite, keysFor(suite));
    struct Case {
        uint16_t epoch;
        size_t fragmentLength;
        std::optional<DTLSError::Code> error;
    } cases[] = {
        {1, 0, DTLSError::Code::malformedRecord},
        {1, 23, DTLSError::Code::malformedRecord},
        {1, 24, DTLSError::Code::decryptFailed},  // nonce and tag, empty ciphertext, wrong tag
        {1, 200, DTLSError::Code::decryptFailed},
        {0, 23, std::nullopt},
        {0, 0, std::nullopt},
        {2, 40, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "epoch " << c.epoch << " fragment " << c.fragmentLength);
        DTLSRecord record;
        record.type = dtls::applicationData;
        record.version = 0xFEFD;
        record.epoch = c.epoch;
        // The epoch is also written into `seqNum8` so the header bytes agree with the `epoch`
        // field.
        record.seqNum8 = {0, static_cast<uint8_t>(c.epoch), 0, 0, 0, 0, 0, 9};
        record.fragment = counting(c.fragmentLength, 7);
        try {
            Bytes out = layer.open(record);
            EXPECT_FALSE(c.error) << "opened";
            EXPECT_EQ(out, record.fragment);
        } catch (const DTLSError& e) {
            ASSERT_TRUE(c.error) << e.description();
            EXPECT_EQ(e.code(), *c.error);
        }
    }
}

// Eight threads each seal 10,000 records on one client layer. The distinct count and the maximum
// together prove that the numbers are exactly 0..79,999, with none repeated and none skipped.
TEST(DTLSRecordLayer, ConcurrentSealsNeverShareASequenceNumber) {
    const auto suite = DTLSCipherSuite::rsaAes128GcmSha256;
    DTLSKeys keys = keysFor(suite);
    DTLSRecordLayer client(suite, keys);
    DTLSRecordLayer gateway(suite, mirrored(keys));
    constexpr int threads = 8;
    constexpr int perThread = 10'000;
    std::vector<std::vector<uint64_t>> seen(threads);
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            seen[t].reserve(perThread);
            Bytes plaintext(64, static_cast<uint8_t>(t));
            for (int i = 0; i < perThread; ++i) {
                plaintext[0] = static_cast<uint8_t>(i);
                // Sealing and then parsing gives the sequence number that was really used, not a
                // guess from the loop counter.
                DTLSRecord record = DTLSRecord::parseDatagram(client.seal(dtls::applicationData, plaintext)).at(0);
                seen[t].push_back(record.seq);
                // Opening concurrently too, and sometimes: each worker must get its own plaintext back.
                if (i % 16 == 0 && gateway.open(record) != plaintext) ++failures[t];
            }
        });
    }
    for (auto& w : workers) w.join();

    std::unordered_set<uint64_t> all;
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        all.insert(seen[t].begin(), seen[t].end());
    }
    EXPECT_EQ(all.size(), size_t{threads} * perThread);
    EXPECT_EQ(*std::max_element(all.begin(), all.end()), uint64_t{threads} * perThread - 1);
    // The send counter ends one past the highest number used.
    EXPECT_EQ(client.sendSeqEpoch1(), uint64_t{threads} * perThread);
}

}  // namespace
}  // namespace tirko
