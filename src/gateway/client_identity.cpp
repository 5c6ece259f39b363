#include "gateway/client_identity.hpp"

#include "support/bytes.hpp"
#include "support/crypto_providers.hpp"
#include "support/log.hpp"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <string>

namespace tirko {
namespace {

auto authLog() { return log::tunnel("Auth"); }

// OpenSSL's reason code of the first error queued: the root cause.
int firstReasonCode() {
    unsigned long code = ERR_peek_error();
    ERR_clear_error();
    return ERR_GET_REASON(code);
}

}  // namespace

ClientIdentityRead readClientIdentity(std::span<const uint8_t> der, std::string_view passphrase) {
    loadLegacyCryptoProviders();
    ERR_clear_error();
    ClientIdentityRead read;
    const std::string pass(passphrase);

    const unsigned char* cursor = der.data();
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())),
                                                         &PKCS12_free);
    if (!p12) {
        read.reasonCode = firstReasonCode();
        return read;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (!PKCS12_parse(p12.get(), pass.c_str(), &key, &cert, &others)) {
        const unsigned long code = ERR_peek_error();
        if (ERR_GET_LIB(code) == ERR_LIB_PKCS12 && ERR_GET_REASON(code) == PKCS12_R_MAC_VERIFY_FAILURE)
            read.problem = ClientIdentityProblem::wrongPassphrase;
        read.reasonCode = firstReasonCode();
        return read;
    }
    ClientIdentity identity;
    identity.key.reset(key, &EVP_PKEY_free);
    identity.certificate.reset(cert, &X509_free);
    for (int i = 0; others && i < sk_X509_num(others); ++i)
        identity.chain.emplace_back(sk_X509_value(others, i), &X509_free);
    sk_X509_free(others);
    if (!key || !cert || X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        read.problem = ClientIdentityProblem::noIdentity;
        return read;
    }
    read.identity = std::move(identity);
    return read;
}

std::optional<ClientIdentity> importClientIdentity(std::string_view bundle, std::string_view passphrase) {
    if (bundle.empty()) return std::nullopt;
    auto der = bytes::base64Decode(bundle);
    if (!der) return std::nullopt;

    struct Wipe {
        Bytes& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{*der};
    ClientIdentityRead read = readClientIdentity(*der, passphrase);
    if (!read.identity) {
        authLog()->error("client cert PKCS#12 import failed: OSStatus {}", read.reasonCode);
        return std::nullopt;
    }
    return std::move(read.identity);
}

void attachClientIdentity(asio::ssl::context& tls, std::string_view bundle, std::string_view passphrase) {
    if (bundle.empty()) return;
    auto identity = importClientIdentity(bundle, passphrase);
    SSL_CTX* ctx = tls.native_handle();
    bool attached = false;
    if (identity) {
        attached = SSL_CTX_use_certificate(ctx, identity->certificate.get()) == 1 &&
                   SSL_CTX_use_PrivateKey(ctx, identity->key.get()) == 1;
        for (auto& extra : identity->chain)
            if (attached) attached = SSL_CTX_add1_chain_cert(ctx, extra.get()) == 1;
        ERR_clear_error();
    }
    if (attached) {
        authLog()->info("client certificate attached to TLS handshake");
    } else {
        authLog()->error("client certificate configured but could not be loaded");
    }
}

}  // namespace tirko
