// libFuzzer target over the client certificate reader: a bundle's bytes after one byte that picks
// the pass phrase. The reader walks the bundle's safes and bags, pays for each key derivation's
// count, and looks at a key before it decodes it. Any input must end without a crash and soon (the
// fuzzer's time-out catches a read that computes for long); an identity it gives has its key, the
// key matches the certificate, and it signs once as a handshake would (the time-out catches a key
// whose numbers make that cost long).

#include "fuzz_support.hpp"
#include "gateway/client_identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <span>
#include <vector>

using namespace tirko;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const passphrases[] = {"", "pw"};
    const ClientIdentityRead read = readClientIdentity(std::span(data + 1, size - 1), passphrases[data[0] % 2]);
    if (read.identity) {
        require(read.identity->key && read.identity->certificate);
        require(X509_check_private_key(read.identity->certificate.get(), read.identity->key.get()) == 1);
        for (const auto& extra : read.identity->chain) require(extra != nullptr);
        EVP_PKEY* key = read.identity->key.get();
        const int kind = EVP_PKEY_get_id(key);
        const EVP_MD* digest = kind == EVP_PKEY_ED25519 || kind == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        require(context != nullptr);
        static const unsigned char message[] = "the handshake's transcript";
        size_t length = 0;
        // Whether it signs is the key's own affair (a crafted DSA key may not); what it costs is ours.
        if (EVP_DigestSignInit(context, nullptr, digest, nullptr, key) == 1 &&
            EVP_DigestSign(context, nullptr, &length, message, sizeof message) == 1) {
            std::vector<unsigned char> signature(length);
            EVP_DigestSign(context, signature.data(), &length, message, sizeof message);
        }
        EVP_MD_CTX_free(context);
        ERR_clear_error();
    }
    return 0;
}
