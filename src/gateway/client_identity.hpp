#pragma once

// The client certificate a profile presents in the TLS handshake: a PKCS#12 bundle in one line of
// standard base64 plus its pass phrase. A missing or unusable identity never stops a connection;
// it is logged and the handshake goes on without one.

#include <asio/ssl/context.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tirko {

// A certificate with its private key and the bundle's other certificates (sent as the chain).
struct ClientIdentity {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;
    std::vector<std::shared_ptr<X509>> chain;
};

// Why a bundle gives no identity.
enum class ClientIdentityProblem {
    unreadable,           // not a PKCS#12 structure, or one this library can't open
    wrongPassphrase,      // the bundle's integrity check fails with that pass phrase
    noIdentity,           // no certificate with its matching private key inside
    excessiveIterations,  // its key derivations ask for more work than any real bundle needs
    unusableKey,          // its key is larger than any usable one, or of a kind no client certificate has
};

// Each key derivation of a bundle (its MAC, an encrypted safe, a shrouded key) repeats a hash as
// often as the bundle says, up to 2^31-1 times: minutes of work. A read runs at most this many
// hashes in all, counted before any is run (the MAC twice for a blank pass phrase, whose two
// readings are both tried), each weighted by what its digest costs next to SHA-256. PBKDF2 with
// SHA-256 is the slowest per weighted run (under half a microsecond on a 2020s x86 core without SHA
// instructions), so a read stays under two seconds. It opens what tools write: OpenSSL's 2,048
// iterations, and up to 600,000 in every derivation of an AES bundle with a pass phrase (today's
// highest recommendation for PBKDF2): 600,000 for the MAC plus twice 1,200,000 for the certificates
// and the key.
inline constexpr int64_t kMaxPKCS12HashRuns = 3'000'000;

// Decoding a key may compute with it (a DSA key's public half is g^x mod p: its cost grows with the
// square of p's width times x's), and a bundle's key is decoded at every connect. Keys wider than any
// in use are refused before that: DSA past 10,000 bits (FIPS stops at 3,072) or with q or x past 512
// bits (x lies below q, which no standard makes wider than 256), RSA past 16,384 bits (the widest
// tools make), elliptic curves given by their numbers instead of by name. The DER bound lies above
// the widest such RSA key (some 11.3 KB with every number at full width) and bounds the keys not
// looked into. Signing with an RSA key, at every connect, costs what its numbers make it: an RSA key
// is held to those of a real one of its width (two primes of about half its width that multiply to
// it, a public exponent of at most 256 bits, the other numbers agreeing), so that none signs in more
// than a real 16,384-bit key does (about a third of a second).
inline constexpr int kMaxDSAKeyBits = 10'000;
inline constexpr int kMaxDSAExponentBits = 512;
inline constexpr int kMaxRSAKeyBits = 16'384;
inline constexpr int kMaxRSAExponentBits = 256;
inline constexpr int kMaxKeyDERBytes = 16 * 1024;

struct ClientIdentityRead {
    std::optional<ClientIdentity> identity;
    ClientIdentityProblem problem = ClientIdentityProblem::unreadable;  // when there is no identity
    int reasonCode = 0;  // OpenSSL's reason for the failure; 0 when it had none
};

// The bundle's raw bytes read in memory with its pass phrase. Logs nothing.
ClientIdentityRead readClientIdentity(std::span<const uint8_t> der, std::string_view passphrase);
// How many bundles this process has read so far (each a run of its key derivations and its key's
// checks): what a connect costs is counted by it.
uint64_t clientIdentityReads();

// In memory only. Nothing for an empty or undecodable text; an import failure is logged with
// OpenSSL's reason code.
std::optional<ClientIdentity> importClientIdentity(std::string_view bundle, std::string_view passphrase);

// One read of a bundle for all the connections of a connect (the sign-in's, the tunnel's, each again
// after a reconnect): every holder of the same bundle and pass phrase shares it while any of them
// lives; once none does, nothing of it is kept, and the next connect reads the bundle again.
class SharedClientIdentity {
public:
    // Nothing for an empty bundle. Reads nothing yet.
    static std::shared_ptr<SharedClientIdentity> of(std::string_view bundle, std::string_view passphrase);
    ~SharedClientIdentity();
    SharedClientIdentity(const SharedClientIdentity&) = delete;
    SharedClientIdentity& operator=(const SharedClientIdentity&) = delete;

    // The identity, read at the first call (which logs why there is none), the same one after; a
    // second caller meanwhile waits for that read.
    const std::optional<ClientIdentity>& identity();

private:
    SharedClientIdentity(std::string_view bundle, std::string_view passphrase);

    std::mutex lock_;
    bool read_ = false;
    std::string bundle_;
    std::string passphrase_;
    std::optional<ClientIdentity> identity_;
};

// Sets the identity as the local identity of `tls`, or logs why there is none. Never fails.
void attachClientIdentity(asio::ssl::context& tls, SharedClientIdentity& identity);
void attachClientIdentity(asio::ssl::context& tls, std::string_view bundle, std::string_view passphrase);

}  // namespace tirko
