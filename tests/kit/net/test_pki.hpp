#pragma once

// Certificates for tests, generated at test time with OpenSSL (EC P-256, SHA-256). Nothing here is
// read from or written to disk unless a test asks for files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::testing {

struct TestCertificate {
    std::string certificatePEM;
    std::string keyPEM;  // PKCS#8, unencrypted
    std::string commonName;
};

// A self-signed CA.
TestCertificate makeTestCA(const std::string& commonName);

struct CertificateRequest {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;  // "127.0.0.1", "::1"
    bool clientAuth = false;               // client certificate instead of server certificate
};
TestCertificate issueTestCertificate(const TestCertificate& ca, const CertificateRequest& request);

enum class PKCS12Encryption {
    modern,  // AES-256-CBC with PBKDF2, SHA-256 MAC (OpenSSL 3's default)
    legacy,  // RC2-40 for the certificate, 3DES for the key, SHA-1 MAC, as older tools wrote
};
// The PKCS#12 bundle as one line of standard base64. `withKey` false leaves the key out. A count of
// iterations applies to every key derivation, the MAC's too, as `openssl pkcs12 -export -iter` does;
// without one, the key and certificates get 2,048 and the MAC gets OpenSSL's own default.
std::string makePKCS12Base64(const TestCertificate& identity, const TestCertificate* ca, std::string_view passphrase,
                             PKCS12Encryption encryption, bool withKey = true, int iterations = 0);

// The iteration counts a bundle's key derivations ask for, rewritten without deriving anything;
// absent counts stay as they are. What a rewritten count guards no longer decrypts. The MAC is made
// anew, cheaply, with the digest named (OpenSSL's default without one) before its own count is
// rewritten, so it verifies unless that count is.
struct PKCS12Iterations {
    std::optional<int64_t> mac = std::nullopt;
    const char* macDigest = nullptr;
    std::optional<int64_t> certificates = std::nullopt;  // every encrypted safe
    std::optional<int64_t> key = std::nullopt;           // every shrouded key of the plain safes
    int extraEncryptedSafes = 0;          // copies of the first encrypted safe added at the end
};
std::string withPKCS12Iterations(std::string_view base64, std::string_view passphrase,
                                 const PKCS12Iterations& counts);

// Keys no generator would make, as PKCS#8 DER, for the cost of decoding them: each number has the
// width asked for and nothing more (none is prime; decoding does not check).
std::vector<uint8_t> craftedDSAKey(int pBits, int qBits = 256, int xBits = 256);  // g as wide as p
std::vector<uint8_t> craftedDHKey(int pBits);                       // x 256 bits
std::vector<uint8_t> craftedRSAKey(int nBits);
// The key with one PKCS#8 attribute of that many bytes after it.
std::vector<uint8_t> withAttribute(const std::vector<uint8_t>& pkcs8, size_t attributeBytes);
// An RSA key from two "primes" of the widths asked for (primes only when `primes`; else random odd
// numbers), with n, d, the CRT exponents and coefficient worked out from them as for a real key, so
// the numbers agree with each other. e is 65537, or a random one `exponentBits` wide. With
// `extraPrimeBits` the key is a multi-prime one (version 1) whose otherPrimeInfos holds one more
// "prime" of that width (its exponent as wide, its coefficient small; n stays p*q). With `breaks`,
// one relation between the numbers no longer holds and every other one still does.
enum class RSARelation {
    none,
    productIsN,           // n = p*q: n is p*q + 2
    inverseModP1,         // e*dp = 1 mod p-1: dp and d moved by q-1 together
    inverseModQ1,         // e*dq = 1 mod q-1: dq and d moved by p-1 together
    coefficientInverse,   // q*qinv = 1 mod p: qinv one off
    coefficientBelowP,    // qinv < p: qinv + p
    dAgreesWithDp,        // d mod (p-1) = dp: d alone moved by q-1
    dAgreesWithDq,        // d mod (q-1) = dq: d alone moved by p-1
    dBelowN,              // d < n: d + 2(p-1)(q-1)
};
struct RSAKeyShape {
    int primeBits = 1024;
    int otherPrimeBits = 1024;
    bool primes = true;
    int exponentBits = 0;
    int extraPrimeBits = 0;
    RSARelation breaks = RSARelation::none;
};
std::vector<uint8_t> shapedRSAKey(const RSAKeyShape& shape);
// A real RSA key of 16,384 bits, the widest the reader takes (generated once; kept beside this file).
std::vector<uint8_t> widestRSAKey();
// A real P-256 key with the curve's numbers spelled out: in the key's algorithm, or in its own
// ECPrivateKey under a P-256 algorithm.
std::vector<uint8_t> explicitCurveKey(bool inAlgorithm);
// A bundle holding one key, in a plain key bag or shrouded with the pass phrase. With an issuer it
// holds a certificate for that key too, in a safe encrypted like the key; with a MAC count, a MAC.
struct KeyBundle {
    bool shrouded = false;
    std::string passphrase;
    const TestCertificate* issuer = nullptr;
    int iterations = 1;  // of the shrouded key and the certificate's safe
    int macIterations = 0;
    const char* macDigest = "SHA256";
};
std::string makePKCS12WithKey(const std::vector<uint8_t>& pkcs8, const KeyBundle& bundle);

// The set every TLS test uses, made once per test process.
struct TestPKI {
    static const TestPKI& shared();

    static constexpr const char* clientPassphrase = "Corr3ct horse!";

    TestCertificate ca;            // the test CA the client is told to trust
    TestCertificate server;        // "localhost", 127.0.0.1 and ::1, signed by ca
    TestCertificate wrongName;     // "wrong-name.invalid" only, signed by ca
    TestCertificate untrustedCA;   // a CA the client does not trust
    TestCertificate untrusted;     // "localhost" and 127.0.0.1, signed by untrustedCA
    TestCertificate client;        // client certificate "tirko test client", signed by ca
    std::string clientP12Modern;   // client + key, base64 PKCS#12, pass phrase clientPassphrase
    std::string clientP12Legacy;   // the same with RC2-40 / 3DES
    std::string clientP12NoKey;    // the certificate alone
};

}  // namespace tirko::testing
