// libFuzzer target over the client certificate reader: a bundle's bytes after one byte that picks
// the pass phrase. The reader walks the bundle's safes and bags, pays for each key derivation's
// count, and looks at a key before it decodes it. Any input must end without a crash and soon (the
// fuzzer's time-out catches a read that computes for long); an identity it gives has its key, and
// the key matches the certificate.

#include "fuzz_support.hpp"
#include "gateway/client_identity.hpp"

#include <openssl/x509.h>

#include <span>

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
    }
    return 0;
}
