// libFuzzer target over everything that reads DTLS bytes from the network: datagram splitting,
// record opening, handshake headers, HelloVerifyRequest and ServerHello bodies. Any input must give
// a result or a DTLSError, never a crash or an out-of-bounds read. Sealing the input and opening it
// again on the peer's side must give the input back.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "anyconnect/dtls_handshake.hpp"
#include "anyconnect/dtls_record.hpp"

namespace {

using namespace tirko;

Bytes counting(size_t length, uint8_t start) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

struct Layers {
    DTLSKeys keys = deriveDTLSKeys(counting(48, 1), counting(32, 0x40), counting(32, 0x80),
                                   DTLSCipherSuite::rsaAes128GcmSha256);
    DTLSRecordLayer client{DTLSCipherSuite::rsaAes128GcmSha256, keys};
    DTLSRecordLayer gateway{DTLSCipherSuite::rsaAes128GcmSha256,
                            DTLSKeys{keys.serverWriteKey, keys.clientWriteKey, keys.serverWriteIV, keys.clientWriteIV}};
};

void require(bool condition) {
    if (!condition) std::abort();
}

void readMessages(std::span<const uint8_t> bytes) {
    while (auto parsed = DTLSHandshake::parse(bytes)) {
        const auto& [message, taken] = *parsed;
        require(taken == DTLSHandshake::headerLength + message.body.size() && taken <= bytes.size());
        require(message.raw.size() == taken);
        DTLSMessages::helloVerifyCookie(message.body);
        if (auto hello = DTLSMessages::parseServerHello(message.body))
            require(hello->serverRandom.size() == 32 && hello->sessionID.size() <= 255);
        bytes = bytes.subspan(taken);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Layers layers;
    const std::span<const uint8_t> input(data, size);

    for (const auto& record : DTLSRecord::parseDatagram(input)) {
        try {
            readMessages(layers.client.open(record));
        } catch (const DTLSError&) {
        }
        readMessages(record.fragment);
    }

    readMessages(input);
    DTLSMessages::helloVerifyCookie(input);
    DTLSMessages::parseServerHello(input);

    if (size >= 2) {
        const auto offset = static_cast<int64_t>(static_cast<int8_t>(data[0]));
        const auto count = static_cast<int64_t>(static_cast<int8_t>(data[1]));
        if (auto sub = safeSubdata(input, offset, count)) require(static_cast<int64_t>(sub->size()) == count);
        readBigEndian(input, offset, count);
    }

    if (size <= dtls::maxSealedPlaintext) {
        auto sealed = DTLSRecord::parseDatagram(layers.client.seal(dtls::applicationData, input));
        require(sealed.size() == 1);
        Bytes opened = layers.gateway.open(sealed.front());
        require(opened.size() == size && std::equal(opened.begin(), opened.end(), data));
    }
    return 0;
}
