#pragma once

namespace tirko {

// Loads OpenSSL 3's default and legacy providers once per process. Older PKCS#12 bundles encrypt
// with RC2-40 and 3DES, which live in the legacy provider; loading any provider explicitly stops
// the default one from loading by itself, so both are loaded. They stay until exit and are
// unloaded before OpenSSL's own cleanup runs. Any thread.
void loadLegacyCryptoProviders();

}  // namespace tirko
