#include "gateway/client_identity.hpp"

#include "support/bytes.hpp"
#include "support/crypto_providers.hpp"
#include "support/log.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace tirko {
namespace {

auto authLog() { return log::tunnel("Auth"); }

// OpenSSL's reason code of the first error queued: the root cause.
int firstReasonCode() {
    unsigned long code = ERR_peek_error();
    ERR_clear_error();
    return ERR_GET_REASON(code);
}

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

struct SafesFree {
    void operator()(STACK_OF(PKCS7) * safes) const { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
struct BagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};
using Safes = std::unique_ptr<STACK_OF(PKCS7), SafesFree>;
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree>;

// The hashes a derivation of `count` iterations runs, at `perIteration` each; any figure past the
// budget when it is past it. None for a count no real bundle has.
std::optional<int64_t> hashRuns(const ASN1_INTEGER* count, int64_t perIteration) {
    int64_t value = 1;
    if (count && ASN1_INTEGER_get_int64(&value, count) != 1) return std::nullopt;
    return std::clamp<int64_t>(value, 1, kMaxPKCS12HashRuns + 1) * perIteration;
}

// What one run of a digest costs next to one of SHA-256 (measured without SHA instructions): those
// of 128-byte blocks about twice as much, the others (SHA-3, Whirlpool, SM3, ...) up to three times.
int64_t digestWeight(int digest) {
    switch (digest) {
    case NID_md4:
    case NID_md5:
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
        return 1;
    case NID_sha384:
    case NID_sha512:
    case NID_sha512_224:
    case NID_sha512_256:
        return 2;
    default:
        return 3;
    }
}

// The weighted runs of `digest` that deriving `bytes` takes per iteration: one per block of the
// digest's output. A digest this library does not know counts as one of 16 bytes.
int64_t runsFor(int bytes, int digest) {
    const EVP_MD* md = EVP_get_digestbynid(digest);
    const int size = md && EVP_MD_get_size(md) > 0 ? EVP_MD_get_size(md) : 16;
    return (bytes + size - 1) / size * digestWeight(digest);
}

// A cipher's key length; the longest any may have for one this library does not know.
int keyLength(const EVP_CIPHER* cipher) { return cipher ? EVP_CIPHER_get_key_length(cipher) : EVP_MAX_KEY_LENGTH; }

// The hashes a password-based encryption runs to derive its key: PBES2 with PBKDF2 (two runs of its
// HMAC's digest per block and iteration), or the PKCS#12 and PKCS#5 v1 schemes (one per block of key
// and of IV; PKCS#5 v1 needs fewer). Other key derivations (scrypt's cost is no iteration count,
// and no tool writes it into a .p12) give none.
std::optional<int64_t> hashRunsOf(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    const int scheme = OBJ_obj2nid(oid);
    if (scheme == NID_pbes2) {
        Owned<PBE2PARAM, PBE2PARAM_free> pbe2(
            static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
        if (!pbe2 || !pbe2->keyfunc || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return std::nullopt;
        Owned<PBKDF2PARAM, PBKDF2PARAM_free> kdf(static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
        if (!kdf) return std::nullopt;
        int digest = NID_sha1;  // HMAC-SHA1 unless it says otherwise
        if (kdf->prf && !EVP_PBE_find(EVP_PBE_TYPE_PRF, OBJ_obj2nid(kdf->prf->algorithm), nullptr, &digest, nullptr))
            digest = NID_undef;
        // A cipher whose key length its parameters set may take the longest.
        const EVP_CIPHER* cipher = pbe2->encryption ? EVP_get_cipherbyobj(pbe2->encryption->algorithm) : nullptr;
        const bool variable = cipher && (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_VARIABLE_LENGTH);
        return hashRuns(kdf->iter, 2 * runsFor(variable ? EVP_MAX_KEY_LENGTH : keyLength(cipher), digest));
    }
    Owned<PBEPARAM, PBEPARAM_free> pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
    if (!pbe) return std::nullopt;
    int cipherID = NID_undef, digest = NID_undef;
    EVP_PBE_find(EVP_PBE_TYPE_OUTER, scheme, &cipherID, &digest, nullptr);
    const EVP_CIPHER* cipher = EVP_get_cipherbynid(cipherID);
    const int ivLength = cipher ? EVP_CIPHER_get_iv_length(cipher) : EVP_MAX_IV_LENGTH;
    return hashRuns(pbe->iter, runsFor(keyLength(cipher), digest) + runsFor(ivLength, digest));
}

// The MAC's key is one digest output, derived the PKCS#12 way.
std::optional<int64_t> macHashRuns(const PKCS12* p12) {
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_INTEGER* count = nullptr;
    PKCS12_get0_mac(nullptr, &algorithm, nullptr, &count, p12);
    const ASN1_OBJECT* oid = nullptr;
    if (algorithm) X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    return hashRuns(count, digestWeight(OBJ_obj2nid(oid)));
}

const X509_ALGOR* shroudedKeyAlgorithm(const PKCS12_SAFEBAG* bag) {
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
    return algorithm;
}

// The width of an INTEGER's magnitude in bits.
int integerBits(const ASN1_STRING* integer) {
    const unsigned char* data = ASN1_STRING_get0_data(integer);
    int length = ASN1_STRING_length(integer);
    while (length > 0 && *data == 0) {
        ++data;
        --length;
    }
    if (length == 0) return 0;
    int bits = (length - 1) * 8;
    for (unsigned top = *data; top != 0; top >>= 1) ++bits;
    return bits;
}

struct SequenceFree {
    void operator()(ASN1_SEQUENCE_ANY* sequence) const { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }
};
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree>;

Sequence sequenceIn(const unsigned char* der, int length) {
    return Sequence(d2i_ASN1_SEQUENCE_ANY(nullptr, &der, length));
}

// The widths of the INTEGERs of a DER SEQUENCE, in order; nothing when it is no SEQUENCE.
std::optional<std::vector<int>> integerWidths(const unsigned char* der, int length) {
    Sequence sequence = sequenceIn(der, length);
    if (!sequence) return std::nullopt;
    std::vector<int> widths;
    for (int i = 0; i < sk_ASN1_TYPE_num(sequence.get()); ++i) {
        const ASN1_TYPE* element = sk_ASN1_TYPE_value(sequence.get(), i);
        if (element->type == V_ASN1_INTEGER || element->type == V_ASN1_NEG_INTEGER)
            widths.push_back(integerBits(element->value.integer));
    }
    return widths;
}

// A BIGNUM, freed with its owner.
using Number = Owned<BIGNUM, BN_free>;

// Rounds of Miller-Rabin for each RSA prime. A number that is not prime passes a round with a chance
// of at most 1/4, and only with a base for which signing's check would pass too; so of the signatures
// made with keys that get through two rounds, fewer than 1 in 20 fall back to the slow power on
// average (and keys whose check always passes cost nothing more). A real proof would cost seconds.
constexpr int kRSAPrimeRounds = 2;

// One round of Miller-Rabin with a random base: false for a number it shows composite.
bool passesMillerRabin(const BIGNUM* n, BN_CTX* ctx) {
    BN_CTX_start(ctx);
    BIGNUM* less = BN_CTX_get(ctx);  // n - 1 = 2^s * r
    BIGNUM* r = BN_CTX_get(ctx);
    BIGNUM* base = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* range = BN_CTX_get(ctx);
    bool passes = false;
    if (x && BN_is_odd(n) && BN_num_bits(n) > 2 && BN_sub(less, n, BN_value_one()) && BN_sub(range, less, BN_value_one()) &&
        BN_sub_word(range, 1)) {
        int s = 0;
        while (!BN_is_bit_set(less, s)) ++s;
        // base in [2, n - 2]
        if (BN_rshift(r, less, s) && BN_priv_rand_range(base, range) && BN_add_word(base, 2) &&
            BN_mod_exp_mont_consttime(x, base, r, n, ctx, nullptr)) {
            passes = BN_is_one(x) || BN_cmp(x, less) == 0;
            for (int i = 1; i < s && !passes; ++i) {
                if (!BN_mod_sqr(x, x, n, ctx) || BN_is_one(x)) break;
                passes = BN_cmp(x, less) == 0;
            }
        }
    }
    BN_CTX_end(ctx);
    return passes;
}

// (a * b) mod m == 1
bool productIsOne(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx) {
    Number product(BN_new());
    return product && BN_mod_mul(product.get(), a, b, m, ctx) && BN_is_one(product.get());
}

// An RSAPrivateKey whose signing costs what a real key of its width does: a signature is a modular
// power by each prime, checked against n and e; one that fails the check is made again against n,
// which at 16,384 bits costs a second of its own. So: two primes (version 0, no otherPrimeInfos),
// each no wider than 9/16 of n, whose product is n; e odd and at most 256 bits; d below n, each CRT
// exponent below its prime and the inverse of e modulo its prime less one, d agreeing with them, the
// coefficient the inverse of q modulo p; and p and q pass Miller-Rabin (each round costs a power by
// the prime: a quarter of a second for both at the widest), so the check at signing does not fail.
bool rsaKeyWithinBounds(const unsigned char* der, int length) {
    Sequence sequence = sequenceIn(der, length);
    if (!sequence || sk_ASN1_TYPE_num(sequence.get()) != 9) return false;
    Number numbers[9];
    for (int i = 0; i < 9; ++i) {
        const ASN1_TYPE* element = sk_ASN1_TYPE_value(sequence.get(), i);
        if (element->type != V_ASN1_INTEGER) return false;
        numbers[i].reset(ASN1_INTEGER_to_BN(element->value.integer, nullptr));
        if (!numbers[i]) return false;
    }
    const BIGNUM *version = numbers[0].get(), *n = numbers[1].get(), *e = numbers[2].get(), *d = numbers[3].get(),
                 *p = numbers[4].get(), *q = numbers[5].get(), *dp = numbers[6].get(), *dq = numbers[7].get(),
                 *qinv = numbers[8].get();
    const int bits = BN_num_bits(n);
    const int mostPrimeBits = bits * 9 / 16;
    if (!BN_is_zero(version) || bits > kMaxRSAKeyBits || BN_num_bits(e) > kMaxRSAExponentBits || !BN_is_odd(e) ||
        BN_is_one(e) || BN_num_bits(p) > mostPrimeBits || BN_num_bits(q) > mostPrimeBits || BN_num_bits(p) < 2 ||
        BN_num_bits(q) < 2 || BN_cmp(d, n) >= 0 || BN_cmp(dp, p) >= 0 || BN_cmp(dq, q) >= 0 || BN_cmp(qinv, p) >= 0)
        return false;
    Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    Number product(BN_new()), p1(BN_new()), q1(BN_new()), rest(BN_new());
    if (!ctx || !product || !p1 || !q1 || !rest || !BN_mul(product.get(), p, q, ctx.get()) ||
        BN_cmp(product.get(), n) != 0 || !BN_sub(p1.get(), p, BN_value_one()) || !BN_sub(q1.get(), q, BN_value_one()))
        return false;
    if (!productIsOne(e, dp, p1.get(), ctx.get()) || !productIsOne(e, dq, q1.get(), ctx.get()) ||
        !productIsOne(q, qinv, p, ctx.get()))
        return false;
    for (const auto& [exponent, less] : {std::pair{dp, p1.get()}, std::pair{dq, q1.get()}}) {
        if (!BN_mod(rest.get(), d, less, ctx.get()) || BN_cmp(rest.get(), exponent) != 0) return false;
    }
    for (int round = 0; round < kRSAPrimeRounds; ++round) {
        if (!passesMillerRabin(p, ctx.get()) || !passesMillerRabin(q, ctx.get())) return false;
    }
    return true;
}

// DSA's p, q and g, then x.
bool dsaKeyWithinBounds(int parameterType, const void* parameter, const unsigned char* key, int keyLength) {
    if (parameterType != V_ASN1_SEQUENCE) return false;
    const auto* numbers = static_cast<const ASN1_STRING*>(parameter);
    const auto widths = integerWidths(ASN1_STRING_get0_data(numbers), ASN1_STRING_length(numbers));
    if (!widths || widths->size() != 3) return false;
    const int p = (*widths)[0], q = (*widths)[1], g = (*widths)[2];
    if (p > kMaxDSAKeyBits || q > kMaxDSAExponentBits || g > kMaxDSAKeyBits) return false;
    Owned<ASN1_INTEGER, ASN1_INTEGER_free> x(d2i_ASN1_INTEGER(nullptr, &key, keyLength));
    return x && integerBits(x.get()) <= kMaxDSAExponentBits;
}

// An elliptic curve given by name: an OID, not the curve's numbers (nor "the one implied").
bool isNamedCurve(int type, const void* value) {
    return type == V_ASN1_OBJECT && OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(value)) != NID_undef;
}

// ECPrivateKey may name its curve again in its [0] field, which then counts instead.
bool ecPrivateKeyNamesItsCurve(const unsigned char* der, int length) {
    Sequence sequence = sequenceIn(der, length);
    if (!sequence) return false;
    for (int i = 0; i < sk_ASN1_TYPE_num(sequence.get()); ++i) {
        const ASN1_TYPE* element = sk_ASN1_TYPE_value(sequence.get(), i);
        if (element->type != V_ASN1_OTHER) continue;
        const unsigned char* cursor = ASN1_STRING_get0_data(element->value.asn1_string);
        long size = 0;
        int tag = 0, kind = 0;
        if (ASN1_get_object(&cursor, &size, &tag, &kind, ASN1_STRING_length(element->value.asn1_string)) & 0x80)
            return false;
        if (kind != V_ASN1_CONTEXT_SPECIFIC || tag != 0) continue;
        Owned<ASN1_OBJECT, ASN1_OBJECT_free> curve(d2i_ASN1_OBJECT(nullptr, &cursor, size));
        if (!curve || OBJ_obj2nid(curve.get()) == NID_undef) return false;
    }
    return true;
}

// Whether a key is of a kind a client certificate has and no wider than any in use; looked at in its
// DER, before anything decodes it.
bool usableKey(const PKCS8_PRIV_KEY_INFO* p8) {
    if (i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr) > kMaxKeyDERBytes) return false;
    const ASN1_OBJECT* kind = nullptr;
    const unsigned char* key = nullptr;
    int keyLength = 0;
    const X509_ALGOR* algorithm = nullptr;
    if (PKCS8_pkey_get0(&kind, &key, &keyLength, &algorithm, p8) != 1) return false;
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameter, algorithm);
    switch (OBJ_obj2nid(kind)) {
    case NID_rsaEncryption:
    case NID_rsassaPss:
        return rsaKeyWithinBounds(key, keyLength);
    case NID_dsa:
        return dsaKeyWithinBounds(parameterType, parameter, key, keyLength);
    case NID_X9_62_id_ecPublicKey:
        return isNamedCurve(parameterType, parameter) && ecPrivateKeyNamesItsCurve(key, keyLength);
    case NID_ED25519:
    case NID_ED448:
        return true;
    default:
        return false;
    }
}

// The work a read may do, spent before each key derivation.
class HashBudget {
public:
    bool spend(std::optional<int64_t> runs) {
        if (!runs || *runs > left_) return false;
        left_ -= *runs;
        return true;
    }

private:
    int64_t left_ = kMaxPKCS12HashRuns;
};

// What PKCS12_parse does, with every key derivation paid for from the budget first: it takes the
// bundle's counts as given. The derivations whose counts can be seen before any work (the MAC, the
// encrypted safes, the keys outside them) are all paid for up front, so that a bundle that asks for
// too much is refused before any hashing; keys inside an encrypted safe as they come.
class BundleReader {
public:
    BundleReader(PKCS12* p12, std::string_view passphrase) : p12_(p12), pass_(passphrase) {}

    ClientIdentityRead read() {
        ClientIdentityRead result;
        Safes safes(PKCS12_unpack_authsafes(p12_));
        if (!safes) return unreadable();
        if (!payUpFront(safes.get())) return excessive();

        // Without a pass phrase, "none" and "empty" are different keys to the format: the MAC tells.
        const char* pass = pass_.c_str();
        if (pass_.empty()) {
            if (!PKCS12_mac_present(p12_) || PKCS12_verify_mac(p12_, nullptr, 0))
                pass = nullptr;
            else if (!PKCS12_verify_mac(p12_, "", 0))
                return macMismatch();
        } else if (!PKCS12_verify_mac(p12_, pass, -1)) {
            return macMismatch();
        }

        for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes.get(), i);
            Bags bags;
            bool encrypted = false;
            if (PKCS7_type_is_data(safe)) {
                bags.reset(PKCS12_unpack_p7data(safe));
            } else if (PKCS7_type_is_encrypted(safe)) {
                bags.reset(PKCS12_unpack_p7encdata(safe, pass, -1));
                encrypted = true;
            } else {
                continue;
            }
            if (!bags) return unreadable();
            if (!readBags(bags.get(), pass, encrypted)) return refusal();
        }
        ERR_clear_error();

        ClientIdentity identity;
        for (auto& certificate : certificates_) {
            if (key_ && !identity.certificate) {
                ERR_set_mark();
                const bool matches = X509_check_private_key(certificate.get(), key_.get()) == 1;
                ERR_pop_to_mark();
                if (matches) {
                    identity.certificate = std::move(certificate);
                    continue;
                }
            }
            identity.chain.push_back(std::move(certificate));
        }
        if (!key_ || !identity.certificate) {
            result.problem = ClientIdentityProblem::noIdentity;
            return result;
        }
        identity.key = std::move(key_);
        result.identity = std::move(identity);
        return result;
    }

private:
    bool payUpFront(STACK_OF(PKCS7) * safes) {
        if (PKCS12_mac_present(p12_)) {
            const int checks = pass_.empty() ? 2 : 1;
            for (int n = 0; n < checks; ++n) {
                if (!budget_.spend(macHashRuns(p12_))) return false;
            }
        }
        for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes, i);
            if (PKCS7_type_is_encrypted(safe)) {
                if (!safe->d.encrypted || !safe->d.encrypted->enc_data ||
                    !budget_.spend(hashRunsOf(safe->d.encrypted->enc_data->algorithm)))
                    return false;
            } else if (PKCS7_type_is_data(safe)) {
                Bags bags(PKCS12_unpack_p7data(safe));
                if (bags && !payForKeys(bags.get())) return false;
            }
        }
        return true;
    }

    bool payForKeys(const STACK_OF(PKCS12_SAFEBAG) * bags) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            const int kind = PKCS12_SAFEBAG_get_nid(bag);
            if (kind == NID_pkcs8ShroudedKeyBag && !budget_.spend(hashRunsOf(shroudedKeyAlgorithm(bag)))) return false;
            if (kind == NID_safeContentsBag && !payForKeys(PKCS12_SAFEBAG_get0_safes(bag))) return false;
        }
        return true;
    }

    // The first key and every X.509 certificate, as PKCS12_parse takes them.
    bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, bool encrypted) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                if (key_) break;
                if (!decodeKey(PKCS12_SAFEBAG_get0_p8inf(bag))) return false;
                break;
            case NID_pkcs8ShroudedKeyBag: {
                if (key_) break;
                // Keys outside an encrypted safe were paid for up front.
                if (encrypted && !budget_.spend(hashRunsOf(shroudedKeyAlgorithm(bag)))) {
                    excessive_ = true;
                    return false;
                }
                Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(PKCS12_decrypt_skey(bag, pass, -1));
                if (!p8 || !decodeKey(p8.get())) return false;
                break;
            }
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                X509* certificate = PKCS12_SAFEBAG_get1_cert(bag);
                if (!certificate) return false;
                certificates_.emplace_back(certificate, &X509_free);
                break;
            }
            case NID_safeContentsBag:
                if (!readBags(PKCS12_SAFEBAG_get0_safes(bag), pass, encrypted)) return false;
                break;
            default:
                break;
            }
        }
        return true;
    }

    bool decodeKey(const PKCS8_PRIV_KEY_INFO* p8) {
        if (!usableKey(p8)) {
            unusableKey_ = true;
            return false;
        }
        key_.reset(EVP_PKCS82PKEY(p8), &EVP_PKEY_free);
        return key_ != nullptr;
    }

    // Why reading the bags stopped.
    ClientIdentityRead refusal() const {
        if (excessive_) return excessive();
        if (unusableKey_) {
            ERR_clear_error();
            ClientIdentityRead result;
            result.problem = ClientIdentityProblem::unusableKey;
            return result;
        }
        return unreadable();
    }

    static ClientIdentityRead unreadable() {
        ClientIdentityRead result;
        result.reasonCode = firstReasonCode();
        return result;
    }
    static ClientIdentityRead excessive() {
        ERR_clear_error();
        ClientIdentityRead result;
        result.problem = ClientIdentityProblem::excessiveIterations;
        return result;
    }
    // A MAC that could be made but differs: the pass phrase is wrong. One that could not be made
    // (an unknown digest, say) leaves its cause in the queue.
    static ClientIdentityRead macMismatch() {
        ClientIdentityRead result;
        if (ERR_peek_error() != 0) {
            result.reasonCode = firstReasonCode();
            return result;
        }
        result.problem = ClientIdentityProblem::wrongPassphrase;
        result.reasonCode = PKCS12_R_MAC_VERIFY_FAILURE;
        return result;
    }

    PKCS12* p12_;
    const std::string pass_;
    HashBudget budget_;
    bool excessive_ = false;
    bool unusableKey_ = false;
    std::shared_ptr<EVP_PKEY> key_;
    std::vector<std::shared_ptr<X509>> certificates_;
};

}  // namespace

namespace {
std::atomic<uint64_t> bundlesRead{0};
}  // namespace

ClientIdentityRead readClientIdentity(std::span<const uint8_t> der, std::string_view passphrase) {
    bundlesRead.fetch_add(1, std::memory_order_relaxed);
    loadLegacyCryptoProviders();
    ERR_clear_error();
    const unsigned char* cursor = der.data();
    Owned<PKCS12, PKCS12_free> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p12) {
        ClientIdentityRead read;
        read.reasonCode = firstReasonCode();
        return read;
    }
    return BundleReader(p12.get(), passphrase).read();
}

uint64_t clientIdentityReads() { return bundlesRead.load(std::memory_order_relaxed); }

std::optional<ClientIdentity> importClientIdentity(std::string_view bundle, std::string_view passphrase) {
    if (bundle.empty()) return std::nullopt;
    auto der = bytes::base64Decode(bundle);
    if (!der) return std::nullopt;

    struct Wipe {
        Bytes& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{*der};
    ClientIdentityRead read = readClientIdentity(*der, passphrase);
    if (read.problem == ClientIdentityProblem::excessiveIterations) {
        authLog()->error("client cert PKCS#12 refused: its key derivations would run more than {} hashes",
                         kMaxPKCS12HashRuns);
        return std::nullopt;
    }
    if (read.problem == ClientIdentityProblem::unusableKey) {
        authLog()->error("client cert PKCS#12 refused: its key is wider than any in use or of no signing kind");
        return std::nullopt;
    }
    if (!read.identity) {
        authLog()->error("client certificate (PKCS#12) could not be read: OpenSSL reason {}", read.reasonCode);
        return std::nullopt;
    }
    return std::move(read.identity);
}

namespace {

// The reads alive, by a digest of their bundle and pass phrase (neither is kept here).
using ReadKey = std::array<unsigned char, 32>;
struct LiveReads {
    std::mutex lock;
    std::map<ReadKey, std::weak_ptr<SharedClientIdentity>> reads;
};
LiveReads& liveReads() {
    static auto* reads = new LiveReads;  // never destroyed: a read may end after static destruction
    return *reads;
}

ReadKey readKey(std::string_view bundle, std::string_view passphrase) {
    ReadKey key{};
    const uint64_t bundleLength = bundle.size();
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(digest.get(), &bundleLength, sizeof bundleLength) != 1 ||
        EVP_DigestUpdate(digest.get(), bundle.data(), bundle.size()) != 1 ||
        EVP_DigestUpdate(digest.get(), passphrase.data(), passphrase.size()) != 1 ||
        EVP_DigestFinal_ex(digest.get(), key.data(), nullptr) != 1)
        throw std::bad_alloc();
    return key;
}

}  // namespace

SharedClientIdentity::SharedClientIdentity(std::string_view bundle, std::string_view passphrase)
    : bundle_(bundle), passphrase_(passphrase) {}

SharedClientIdentity::~SharedClientIdentity() {
    OPENSSL_cleanse(passphrase_.data(), passphrase_.size());
}

std::shared_ptr<SharedClientIdentity> SharedClientIdentity::of(std::string_view bundle, std::string_view passphrase) {
    if (bundle.empty()) return nullptr;
    const ReadKey key = readKey(bundle, passphrase);
    LiveReads& live = liveReads();
    std::lock_guard guard(live.lock);
    std::erase_if(live.reads, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = live.reads[key];
    if (auto shared = slot.lock()) return shared;
    std::shared_ptr<SharedClientIdentity> made(new SharedClientIdentity(bundle, passphrase));
    slot = made;
    return made;
}

const std::optional<ClientIdentity>& SharedClientIdentity::identity() {
    std::lock_guard guard(lock_);
    if (!read_) {
        identity_ = importClientIdentity(bundle_, passphrase_);
        read_ = true;
        OPENSSL_cleanse(passphrase_.data(), passphrase_.size());
        std::string().swap(passphrase_);
        std::string().swap(bundle_);
    }
    return identity_;
}

void attachClientIdentity(asio::ssl::context& tls, std::string_view bundle, std::string_view passphrase) {
    if (auto shared = SharedClientIdentity::of(bundle, passphrase)) attachClientIdentity(tls, *shared);
}

void attachClientIdentity(asio::ssl::context& tls, SharedClientIdentity& shared) {
    const std::optional<ClientIdentity>& identity = shared.identity();
    SSL_CTX* ctx = tls.native_handle();
    bool attached = false;
    if (identity) {
        attached = SSL_CTX_use_certificate(ctx, identity->certificate.get()) == 1 &&
                   SSL_CTX_use_PrivateKey(ctx, identity->key.get()) == 1;
        for (const auto& extra : identity->chain)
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
