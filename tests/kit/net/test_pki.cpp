/*
 * Makes test certificates, PKCS#12 bundles and deliberately malformed private keys with OpenSSL.
 * build() makes a P-256 key and a certificate, signed by itself for a CA or otherwise by the
 * issuer's key read back from PEM. makePKCS12Base64 packs bundles and withPKCS12Iterations
 * rewrites their counts. The DER helpers assemble PKCS#8 structures by hand, so a key can carry
 * parameters of any width, or RSA numbers whose relations do not hold. Each checked OpenSSL
 * failure becomes std::runtime_error through check().
 */
#include "kit/net/test_pki.hpp"

#include "support/bytes.hpp"
#include "support/crypto_providers.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace tirko::testing {
namespace {

// Pairs an OpenSSL pointer with its free function, so the object is freed on every path out of a
// scope, including a throw from check().
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;

// Reports the oldest queued OpenSSL error in the message; ERR_get_error also removes it from the
// queue.
void check(bool ok, const char* what) {
    if (!ok) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        throw std::runtime_error(std::string("test PKI: ") + what + ": " + text);
    }
}

// Given a null pointer, i2d_PKCS12 allocates the DER buffer itself; the buffer is freed once it
// has been copied into base64.
std::string pkcs12Base64(PKCS12* p12) {
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12, &der);
    check(length > 0, "PKCS#12 encode");
    std::string text = bytes::base64Encode(der, static_cast<size_t>(length));
    OPENSSL_free(der);
    return text;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // Points at the memory BIO's own buffer; the returned string takes a copy before the BIO is
    // freed.
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
}

Key readKey(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

Cert readCert(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "read certificate");
    return cert;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // Issuer and subject are set in the context so the key identifiers can be computed from them;
    // for a CA both are the certificate itself.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// request is read only for a leaf certificate; a CA passes null.
TestCertificate build(const std::string& commonName, const TestCertificate* issuer, bool isCA,
                      const CertificateRequest* request) {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    Cert cert(X509_new());
    // Version value 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random 16-byte serial positive when it is read as an INTEGER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from one hour in the past until 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tirko tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_pubkey(cert.get(), key.get());

    // For a leaf, the issuer's certificate and key are parsed back from its PEM; without an
    // issuer, the new certificate and key sign themselves.
    Cert issuerCert = issuer ? readCert(issuer->certificatePEM) : nullptr;
    Key issuerKey = issuer ? readKey(issuer->keyPEM) : nullptr;
    X509* signerCert = issuer ? issuerCert.get() : cert.get();
    EVP_PKEY* signerKey = issuer ? issuerKey.get() : key.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signerCert));

    addExtension(cert.get(), signerCert, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signerCert, NID_authority_key_identifier, "keyid:always");
    if (isCA) {
        addExtension(cert.get(), signerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signerCert, NID_key_usage, "critical,digitalSignature,keyAgreement");
        addExtension(cert.get(), signerCert, NID_ext_key_usage, request->clientAuth ? "clientAuth" : "serverAuth");
        // Appended piece by piece: g++ 12 at -O3 reads `"," + std::string(...)` as an overlapping copy.
        std::string san;
        auto add = [&san](const char* kind, const std::string& value) {
            if (!san.empty()) san += ',';
            san += kind;
            san += value;
        };
        for (const auto& dns : request->dnsNames) add("DNS:", dns);
        for (const auto& ip : request->ipAddresses) add("IP:", ip);
        if (!san.empty()) addExtension(cert.get(), signerCert, NID_subject_alt_name, san);
    }
    check(X509_sign(cert.get(), signerKey, EVP_sha256()) > 0, "sign");

    Bio certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certOut.get(), cert.get()) == 1, "write certificate");
    // The private key is written without encryption.
    check(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    return TestCertificate{bioText(certOut.get()), bioText(keyOut.get()), commonName};
}

}  // namespace

TestCertificate makeTestCA(const std::string& commonName) { return build(commonName, nullptr, true, nullptr); }

TestCertificate issueTestCertificate(const TestCertificate& ca, const CertificateRequest& request) {
    return build(request.commonName, &ca, false, &request);
}

std::string makePKCS12Base64(const TestCertificate& identity, const TestCertificate* ca, std::string_view passphrase,
                             PKCS12Encryption encryption, bool withKey, int iterations) {
    loadLegacyCryptoProviders();  // RC2-40
    Key key = withKey ? readKey(identity.keyPEM) : nullptr;
    Cert cert = readCert(identity.certificatePEM);
    // The CA certificate, when given, is the only extra certificate. sk_X509_free frees only the
    // stack and not its entries, which caCert still owns.
    STACK_OF(X509)* chain = sk_X509_new_null();
    Cert caCert = ca ? readCert(ca->certificatePEM) : nullptr;
    if (caCert) sk_X509_push(chain, caCert.get());
    const std::string pass(passphrase);
    const bool legacy = encryption == PKCS12Encryption::legacy;
    // A count of 0 or less becomes 2048 for the key and certificate encryption.
    const int count = iterations > 0 ? iterations : 2048;
    // Legacy selects the two named PBE schemes, and 0 leaves the choice to OpenSSL. The MAC count
    // argument is 1 for legacy, whose MAC is set again below, and otherwise the given count with
    // negatives raised to 0.
    PKCS12* p12 = PKCS12_create(pass.c_str(), "tirko test identity", key.get(), cert.get(), chain,
                                legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0,
                                legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : 0, count,
                                legacy ? 1 : std::max(iterations, 0), 0);
    sk_X509_free(chain);
    check(p12 != nullptr, "PKCS#12 create");
    // For legacy the MAC is replaced by a SHA-1 MAC at the same count as the encryption.
    if (legacy) check(PKCS12_set_mac(p12, pass.c_str(), -1, nullptr, 0, count, EVP_sha1()) == 1, "PKCS#12 MAC");
    // p12 is owned before encoding, so it is freed even when encoding throws.
    return pkcs12Base64(Owned<PKCS12, PKCS12_free>(p12).get());
}

namespace {

// PBES2 keeps the iteration count inside nested PBKDF2 parameters, so both layers are unpacked,
// changed and packed back, the inner one first. Other PBE schemes keep the count directly in their
// own parameters.
void setIterations(X509_ALGOR* algorithm, int64_t count) {
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    if (OBJ_obj2nid(oid) == NID_pbes2) {
        Owned<PBE2PARAM, PBE2PARAM_free> pbe2(
            static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
        check(pbe2 != nullptr, "PBES2 parameters");
        Owned<PBKDF2PARAM, PBKDF2PARAM_free> kdf(static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
        check(kdf != nullptr && ASN1_INTEGER_set_int64(kdf->iter, count) == 1, "PBKDF2 count");
        check(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf.get(), &pbe2->keyfunc->parameter) != nullptr,
              "PBKDF2 parameters");
        check(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &algorithm->parameter) != nullptr,
              "PBES2 parameters");
        return;
    }
    Owned<PBEPARAM, PBEPARAM_free> pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
    check(pbe != nullptr && ASN1_INTEGER_set_int64(pbe->iter, count) == 1, "PBE count");
    check(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe.get(), &algorithm->parameter) != nullptr,
          "PBE parameters");
}

}  // namespace

std::string withPKCS12Iterations(std::string_view base64, std::string_view passphrase,
                                 const PKCS12Iterations& counts) {
    loadLegacyCryptoProviders();
    // The bundle is decoded, its counts are changed in place, it is repacked, and then it gets a
    // new MAC.
    auto der = bytes::base64Decode(base64);
    check(der.has_value(), "PKCS#12 base64");
    const unsigned char* cursor = der->data();
    Owned<PKCS12, PKCS12_free> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der->size())));
    check(p12 != nullptr, "PKCS#12 decode");

    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    check(safes != nullptr, "PKCS#12 safes");
    PKCS7* firstEncrypted = nullptr;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        // Each encrypted safe takes the certificates count in its encryption algorithm; the first
        // one is kept for the copies added below.
        if (PKCS7_type_is_encrypted(safe)) {
            if (!firstEncrypted) firstEncrypted = safe;
            if (counts.certificates) setIterations(safe->d.encrypted->enc_data->algorithm, *counts.certificates);
        } else if (PKCS7_type_is_data(safe) && counts.key) {
            STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(safe);
            check(bags != nullptr, "PKCS#12 bags");
            for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
                PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
                if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
                X509_ALGOR* algorithm = nullptr;
                // X509_SIG_getm reaches the algorithm inside the bag, so setIterations changes the
                // bag in place before repacking.
                X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &algorithm, nullptr);
                setIterations(algorithm, *counts.key);
            }
            PKCS7* repacked = PKCS12_pack_p7data(bags);
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
            check(repacked != nullptr, "PKCS#12 plain safe");
            sk_PKCS7_set(safes, i, repacked);
            PKCS7_free(safe);
        }
    }
    // Appends copies of the first encrypted safe, e.g. extraEncryptedSafes = 2 adds two. A bundle
    // with no encrypted safe fails the check.
    for (int n = 0; n < counts.extraEncryptedSafes; ++n) {
        check(firstEncrypted != nullptr, "an encrypted safe to copy");
        sk_PKCS7_push(safes, PKCS7_dup(firstEncrypted));
    }
    const bool packed = PKCS12_pack_authsafes(p12.get(), safes) == 1;
    // The safes are freed before the result is checked, so a failed pack does not leak them.
    sk_PKCS7_pop_free(safes, PKCS7_free);
    check(packed, "PKCS#12 pack");

    // Two iterations, not one: a count of one is left out of the encoding, and it is rewritten below.
    const std::string pass(passphrase);
    // With no digest named, a null digest is passed and PKCS12_set_mac picks its own; a name that
    // cannot be found fails the check.
    const EVP_MD* digest = counts.macDigest ? EVP_get_digestbyname(counts.macDigest) : nullptr;
    check(!counts.macDigest || digest, "MAC digest");
    check(PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, 0, 2, digest) == 1, "PKCS#12 MAC");
    if (counts.mac) {
        // Only the stored count is overwritten; the MAC value stays the one computed at two
        // iterations.
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
        check(iterations != nullptr && ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(iterations), *counts.mac) == 1,
              "MAC count");
    }
    return pkcs12Base64(p12.get());
}

const TestPKI& TestPKI::shared() {
    // Built once, on first use, in a function-local static whose initialisation C++ makes
    // thread-safe, and shared by every test in the process.
    static const TestPKI pki = [] {
        TestPKI p;
        p.ca = makeTestCA("tirko test CA");
        p.server = issueTestCertificate(p.ca, {"localhost", {"localhost"}, {"127.0.0.1", "::1"}});
        p.wrongName = issueTestCertificate(p.ca, {"wrong-name.invalid", {"wrong-name.invalid"}, {}});
        p.untrustedCA = makeTestCA("tirko untrusted CA");
        p.untrusted = issueTestCertificate(p.untrustedCA, {"localhost", {"localhost"}, {"127.0.0.1", "::1"}});
        p.client = issueTestCertificate(p.ca, {"tirko test client", {}, {}, true});
        p.clientP12Modern = makePKCS12Base64(p.client, &p.ca, clientPassphrase, PKCS12Encryption::modern);
        p.clientP12Legacy = makePKCS12Base64(p.client, &p.ca, clientPassphrase, PKCS12Encryption::legacy);
        // Holds only the client certificate, with no key and no CA certificate.
        p.clientP12NoKey = makePKCS12Base64(p.client, nullptr, clientPassphrase, PKCS12Encryption::modern, false);
        return p;
    }();
    return pki;
}

}  // namespace tirko::testing

namespace tirko::testing {
namespace {

using Der = std::vector<uint8_t>;

// Lengths below 128 take one byte. Longer lengths take 0x80 ORed with the count of length bytes,
// then the length big-endian. Example: 300 bytes of content give the length bytes 82 01 2C.
Der tlv(uint8_t tag, const Der& content) {
    Der out{tag};
    const size_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        Der size;
        for (size_t n = length; n != 0; n >>= 8) size.insert(size.begin(), static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(0x80 | size.size()));
        out.insert(out.end(), size.begin(), size.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Concatenates the already encoded elements and wraps them in a SEQUENCE.
Der sequence(std::initializer_list<Der> elements) {
    Der content;
    for (const auto& element : elements) content.insert(content.end(), element.begin(), element.end());
    return tlv(0x30, content);
}

// A positive odd INTEGER exactly `bits` wide, its bits otherwise random.
Der integer(int bits) {
    // Example: bits = 12 gives two bytes and topBit = 3, so the first byte keeps its low three
    // random bits and gets bit 3 set, which makes the value exactly 12 bits wide.
    Der magnitude(static_cast<size_t>((bits + 7) / 8));
    RAND_bytes(magnitude.data(), static_cast<int>(magnitude.size()));
    const int topBit = (bits - 1) % 8;
    magnitude[0] = static_cast<uint8_t>((magnitude[0] & ((1u << topBit) - 1)) | (1u << topBit));
    magnitude.back() |= 1;
    // A leading zero keeps a value with its top bit set positive, e.g. when bits = 16.
    if (magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0);
    return tlv(0x02, magnitude);
}

Der oid(std::initializer_list<uint8_t> encoded) { return tlv(0x06, Der(encoded)); }
Der octets(const Der& content) { return tlv(0x04, content); }
// The INTEGER 0, used as the version field of the PKCS#8 and RSA structures built here.
const Der zero{0x02, 0x01, 0x00};

// Version, algorithm identifier, then the key bytes wrapped in an OCTET STRING.
Der pkcs8(const Der& algorithm, const Der& key) { return sequence({zero, algorithm, octets(key)}); }

Der encoded(EVP_PKEY* key, const char* structure) {
    // The encoder allocates the output buffer; it is copied into the vector and then freed.
    Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr));
    unsigned char* data = nullptr;
    size_t length = 0;
    check(encoder && OSSL_ENCODER_to_data(encoder.get(), &data, &length) == 1, "key encoding");
    Der out(data, data + length);
    OPENSSL_free(data);
    return out;
}

}  // namespace

std::vector<uint8_t> craftedDSAKey(int pBits, int qBits, int xBits) {
    const Der dsa = oid({0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01});
    // The parameters are random odd integers of the given widths, the third one bit narrower than
    // p, and no relation between them is checked. The key is an INTEGER of xBits inside the OCTET
    // STRING.
    return pkcs8(sequence({dsa, sequence({integer(pBits), integer(qBits), integer(pBits - 1)})}), integer(xBits));
}

std::vector<uint8_t> craftedDHKey(int pBits) {
    const Der dh = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01});
    // integer(2) is always 3, since it must be two bits wide and odd; the private value is 256
    // random bits.
    return pkcs8(sequence({dh, sequence({integer(pBits), integer(2)})}), integer(256));
}

std::vector<uint8_t> craftedRSAKey(int nBits) {
    const Der rsa = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01});
    const Der null{0x05, 0x00};
    // integer(17) is a random odd 17-bit number, not the value 17. The remaining fields are
    // independent random numbers of half the modulus width, unrelated to the modulus.
    const int half = nBits / 2;
    const Der key = sequence({zero, integer(nBits), integer(17), integer(nBits - 1), integer(half), integer(half),
                              integer(half), integer(half), integer(half)});
    return pkcs8(sequence({rsa, null}), key);
}

std::vector<uint8_t> withAttribute(const std::vector<uint8_t>& pkcs8, size_t attributeBytes) {
    // PKCS#8's optional attributes: [0] SET OF { type, SET OF value }, after the key.
    const Der someType = oid({0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x11, 0x02});
    // The attribute value is attributeBytes copies of one byte inside an OCTET STRING.
    const Der attribute = tlv(0xa0, sequence({someType, tlv(0x31, octets(Der(attributeBytes, 0x5a)))}));
    // The outer SEQUENCE header is skipped: two bytes for a short length, or two plus the count of
    // length bytes for a long one (pkcs8[1] = 0x82 skips four). Re-wrapping with tlv computes the
    // new length.
    Der content(pkcs8.begin() + (pkcs8[1] & 0x80 ? 2 + (pkcs8[1] & 0x7f) : 2), pkcs8.end());
    content.insert(content.end(), attribute.begin(), attribute.end());
    return tlv(0x30, content);
}

std::vector<uint8_t> shapedRSAKey(const RSAKeyShape& shape) {
    using Number = Owned<BIGNUM, BN_free>;
    Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    const auto fresh = [] { return Number(BN_new()); };
    // A zero byte is added for the value 0, which has no magnitude bytes, or when the top bit is
    // set, so the INTEGER reads as non-negative.
    const auto asInteger = [](const BIGNUM* n) {
        Der magnitude(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, magnitude.data());
        if (magnitude.empty() || magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0);
        return tlv(0x02, magnitude);
    };
    Number e = fresh(), one = fresh();
    BN_one(one.get());
    // A "prime" of that width whose p-1 is prime to e, so the key's exponents exist.
    const auto factor = [&](int bits) {
        Number n = fresh(), less = fresh(), gcd = fresh();
        do {
            // Without primes, the number is only random and odd with its two top bits set, so the
            // product of two such numbers keeps its full width; the loop retries until n-1 shares
            // no factor with e.
            if (shape.primes)
                check(BN_generate_prime_ex2(n.get(), bits, 0, nullptr, nullptr, nullptr, ctx.get()) == 1, "prime");
            else
                check(BN_rand(n.get(), bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD) == 1, "odd number");
            BN_sub(less.get(), n.get(), one.get());
            BN_gcd(gcd.get(), less.get(), e.get(), ctx.get());
        } while (!BN_is_one(gcd.get()));
        return n;
    };
    // With exponentBits given, e is a random odd number with its top bit set.
    if (shape.exponentBits > 0)
        check(BN_rand(e.get(), shape.exponentBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) == 1, "exponent");
    else
        BN_set_word(e.get(), 65537);
    Number p = factor(shape.primeBits), q = factor(shape.otherPrimeBits), common = fresh();
    // Numbers that are not prime may share a factor, and then q has no inverse modulo p.
    while (BN_gcd(common.get(), p.get(), q.get(), ctx.get()) == 1 && !BN_is_one(common.get()))
        q = factor(shape.otherPrimeBits);
    Number n = fresh(), p1 = fresh(), q1 = fresh(), lambda = fresh(), gcd = fresh(), d = fresh(), dp = fresh(),
           dq = fresh(), qinv = fresh();
    BN_mul(n.get(), p.get(), q.get(), ctx.get());
    BN_sub(p1.get(), p.get(), one.get());
    BN_sub(q1.get(), q.get(), one.get());
    // Lambda becomes (p-1)(q-1)/gcd(p-1,q-1), and d is e's inverse modulo it. Example: p = 11, q =
    // 5, e = 3 give lambda = 40/2 = 20, d = 7, dp = 7, dq = 3 and qinv = 9, since 5·9 = 45 ≡ 1 mod
    // 11.
    BN_mul(lambda.get(), p1.get(), q1.get(), ctx.get());
    BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get());
    BN_div(lambda.get(), nullptr, lambda.get(), gcd.get(), ctx.get());
    check(BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx.get()) != nullptr, "d");
    BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
    BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
    check(BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) != nullptr, "coefficient");
    const auto add = [](BIGNUM* number, const BIGNUM* by) { check(BN_add(number, number, by) == 1, "add"); };
    Number phi = fresh(), two = fresh();
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    BN_set_word(two.get(), 2);
    using R = RSARelation;
    // Each case changes numbers so that a relation between them fails while the rest are left as
    // computed. With the example numbers, inverseModP1 turns d into 11 and dp into 1, and 3·1 mod
    // 10 is 3, not 1.
    switch (shape.breaks) {
    case R::none: break;
    // n becomes p·q + 2.
    case R::productIsN: add(n.get(), two.get()); break;
    case R::inverseModP1:
        add(d.get(), q1.get());
        BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
        break;
    case R::inverseModQ1:
        add(d.get(), p1.get());
        BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
        break;
    case R::coefficientInverse:
        // Still below p: one less when one more would reach it.
        if (BN_cmp(qinv.get(), p1.get()) < 0) add(qinv.get(), one.get());
        else BN_sub(qinv.get(), qinv.get(), one.get());
        break;
    // qinv + p is congruent to the coefficient modulo p but is not below p.
    case R::coefficientBelowP: add(qinv.get(), p.get()); break;
    // dp is not recomputed: with the example numbers d becomes 11, d mod 10 is 1, but dp stays 7.
    case R::dAgreesWithDp: add(d.get(), q1.get()); break;
    case R::dAgreesWithDq: add(d.get(), p1.get()); break;
    // Adding a multiple of (p-1)(q-1) keeps e·d ≡ 1 modulo lambda but makes d larger than n: in
    // the example d = 7 + 80 = 87 while n = 55.
    case R::dBelowN:
        add(d.get(), phi.get());
        add(d.get(), phi.get());
        break;
    }
    Der numbers = asInteger(n.get());
    for (const BIGNUM* number : {e.get(), d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get()}) {
        const Der integer = asInteger(number);
        numbers.insert(numbers.end(), integer.begin(), integer.end());
    }
    // Version 1 is written only together with an extra prime entry.
    const Der version{0x02, 0x01, static_cast<uint8_t>(shape.extraPrimeBits > 0 ? 1 : 0)};
    numbers.insert(numbers.begin(), version.begin(), version.end());
    if (shape.extraPrimeBits > 0) {
        // The extra prime entry holds random integers of that width, one bit narrower, and 17
        // bits, unrelated to the other numbers.
        const Der other = sequence({sequence({integer(shape.extraPrimeBits), integer(shape.extraPrimeBits - 1), integer(17)})});
        numbers.insert(numbers.end(), other.begin(), other.end());
    }
    const Der rsa = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01});
    return pkcs8(sequence({rsa, Der{0x05, 0x00}}), tlv(0x30, numbers));
}

// The key is read once from the file named by TIRKO_KIT_WIDEST_RSA_KEY and re-encoded as
// PrivateKeyInfo DER; each call returns a copy of it.
std::vector<uint8_t> widestRSAKey() {
    static const Der key = [] {
        Bio file(BIO_new_file(TIRKO_KIT_WIDEST_RSA_KEY, "r"));
        check(file != nullptr, "open " TIRKO_KIT_WIDEST_RSA_KEY);
        Key read(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
        check(read != nullptr, "read " TIRKO_KIT_WIDEST_RSA_KEY);
        return encoded(read.get(), "PrivateKeyInfo");
    }();
    return key;
}

// With inAlgorithm, OpenSSL writes the explicit curve parameters into the algorithm identifier.
// Otherwise the algorithm names the p256 OID, while the inner key, in its type-specific encoding,
// carries the explicit parameters.
std::vector<uint8_t> explicitCurveKey(bool inAlgorithm) {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr && EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                                           OSSL_PKEY_EC_ENCODING_EXPLICIT) == 1,
          "explicit curve");
    if (inAlgorithm) return encoded(key.get(), "PrivateKeyInfo");
    const Der ecPublicKey = oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01});
    const Der p256 = oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07});
    return pkcs8(sequence({ecPublicKey, p256}), encoded(key.get(), "type-specific"));
}

// Packs a hand-made PKCS#8 key into PKCS#12 without validating it. When an issuer is given, a
// certificate for the key goes first, in a safe encrypted with AES-256-CBC. The key follows in a
// plain data safe, itself shrouded at bundle.iterations when bundle.shrouded is set.
std::string makePKCS12WithKey(const std::vector<uint8_t>& pkcs8, const KeyBundle& bundle) {
    loadLegacyCryptoProviders();  // a Whirlpool MAC, say
    const char* pass = bundle.passphrase.c_str();
    const unsigned char* cursor = pkcs8.data();
    Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(pkcs8.size())));
    check(p8 != nullptr, "PKCS#8 decode");
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    // Each call wraps a single bag in its own safe; the bag stack is freed once packing has
    // encoded it.
    const auto addSafe = [&](PKCS12_SAFEBAG* bag, bool encrypted) {
        check(bag != nullptr, "bag");
        STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
        sk_PKCS12_SAFEBAG_push(bags, bag);
        PKCS7* safe = encrypted ? PKCS12_pack_p7encdata(NID_aes_256_cbc, pass, -1, nullptr, 0, bundle.iterations, bags)
                                : PKCS12_pack_p7data(bags);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        check(safe != nullptr, "safe");
        sk_PKCS7_push(safes, safe);
    };
    if (bundle.issuer) {
        // The key's public half comes from decoding it, at the cost the reader pays too.
        Key key(EVP_PKCS82PKEY(p8.get()));
        check(key != nullptr, "key decode");
        Cert certificate(X509_new());
        X509_set_version(certificate.get(), 2);
        // A fixed serial of 7, and no extensions.
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("tirko crafted key"), -1, -1, 0);
        Cert issuer = readCert(bundle.issuer->certificatePEM);
        Key issuerKey = readKey(bundle.issuer->keyPEM);
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get()));
        X509_set_pubkey(certificate.get(), key.get());
        check(X509_sign(certificate.get(), issuerKey.get(), EVP_sha256()) > 0, "sign");
        addSafe(PKCS12_SAFEBAG_create_cert(certificate.get()), true);
    }
    addSafe(bundle.shrouded ? PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_aes_256_cbc, pass, -1, nullptr, 0,
                                                                  bundle.iterations, p8.get())
                            : PKCS12_SAFEBAG_create0_p8inf(p8.release()),
            false);
    Owned<PKCS12, PKCS12_free> p12(PKCS12_init(NID_pkcs7_data));
    const bool packed = p12 && PKCS12_pack_authsafes(p12.get(), safes) == 1;
    sk_PKCS7_pop_free(safes, PKCS7_free);
    check(packed, "PKCS#12 pack");
    // A macIterations of 0 or below leaves the bundle without a MAC; the digest is fetched by name
    // and freed after use.
    if (bundle.macIterations > 0) {
        Owned<EVP_MD, EVP_MD_free> digest(EVP_MD_fetch(nullptr, bundle.macDigest, nullptr));
        check(digest && PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, bundle.macIterations, digest.get()) == 1,
              "MAC");
    }
    return pkcs12Base64(p12.get());
}

}  // namespace tirko::testing
