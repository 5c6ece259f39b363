/*
 * Loads OpenSSL's default and legacy providers into a function-local static on the first call. Its
 * destructor unloads them in reverse order at exit.
 */
#include "support/crypto_providers.hpp"

#include <openssl/provider.h>

namespace tirko {
namespace {

struct LoadedProviders {
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ~LoadedProviders() {
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (base) OSSL_PROVIDER_unload(base);
    }
};

}  // namespace

void loadLegacyCryptoProviders() { static LoadedProviders providers; }

}  // namespace tirko
