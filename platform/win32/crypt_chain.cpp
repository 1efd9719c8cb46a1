// The chain engine: CertGetCertificateChain and CertFreeCertificateChain (see crypt_chain.h).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/crypt.h"
#include "platform/win32/crypt_chain_internal.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace {

// Read by each CertGetCertificateChain call when it gathers candidates, so a change made through
// the test seam applies to later calls only; atomic so a flip from another thread is read without
// a data race.
std::atomic<bool> gBundleEnabled{true};

// Holds one reference to an X509: the constructor adopts the reference it is given without adding
// one, a copy takes another with X509_up_ref so both destructors may free, and assignment is
// deleted so a held reference is never overwritten.
struct X509Ref {
    X509* x = nullptr;
    explicit X509Ref(X509* owned = nullptr) : x(owned) {}
    X509Ref(const X509Ref& other) : x(other.x) {
        if (x) X509_up_ref(x);
    }
    X509Ref& operator=(const X509Ref&) = delete;
    ~X509Ref() { X509_free(x); }
};

// The system bundle, read once: its certificates live until the process ends.
struct Bundle {
    std::vector<X509*> certificates;
    ~Bundle() {
        for (X509* cert : certificates) X509_free(cert);
    }
};

// Reads the file named by the variable that X509_get_default_cert_file_env names when it is set
// and non-empty, else OpenSSL's default file; call_once means concurrent first callers read it
// once. An unopenable file leaves the list empty, and reading stops at the first PEM block that
// does not parse.
const std::vector<X509*>& systemBundle() {
    static Bundle bundle;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* file = std::getenv(X509_get_default_cert_file_env());
        if (!file || !*file) file = X509_get_default_cert_file();
        BIO* in = BIO_new_file(file, "r");
        if (!in) return;
        while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr))
            bundle.certificates.push_back(cert);
        // The loop always ends on a failed read, which leaves an error queued; clearing it keeps
        // that error from reaching this thread's later OpenSSL callers.
        ERR_clear_error();
        BIO_free(in);
    });
    return bundle.certificates;
}

// One certificate that may join a chain: its parsed form, and the context it came from (null for the
// bundle's, made when the certificate joins).
struct Candidate {
    X509Ref cert;
    PCCERT_CONTEXT context = nullptr;
    bool trusted = false;
};

// Owns one context reference for each store candidate (bundle candidates have none) and frees them
// when the set goes; chain elements take their own duplicates, so the set can die before the
// chain.
struct CandidateSet {
    std::vector<Candidate> items;
    ~CandidateSet() {
        for (auto& c : items)
            if (c.context) CertFreeCertificateContext(c.context);
    }
};

// Accepts only an encoding that parses whole: for 10 encoded bytes of which the certificate uses
// 8, the cursor stops 2 short and the result is null.
X509* parse(PCCERT_CONTEXT context) {
    const unsigned char* cursor = context->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &cursor, long(context->cbCertEncoded));
    if (!cert || cursor != context->pbCertEncoded + context->cbCertEncoded) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Walks every certificate of the store; entries that do not parse are skipped, and each kept one
// gets a duplicated context that the set owns, apart from the one the walk passes on.
void addStore(CandidateSet& set, HCERTSTORE store, bool trusted) {
    if (!store) return;
    PCCERT_CONTEXT found = nullptr;
    while ((found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, found))) {
        X509* cert = parse(found);
        if (!cert) continue;
        set.items.push_back({X509Ref(cert), CertDuplicateCertificateContext(found), trusted});
    }
}

// Opened read-only; a store that fails to open adds nothing and is not closed.
void addSystemStore(CandidateSet& set, const char* name, uint32_t location, bool trusted) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, location | CERT_STORE_READONLY_FLAG, name);
    addStore(set, store, trusted);
    if (store) CertCloseStore(store, 0);
}

bool sameCertificate(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

// False when the issuer's key cannot be read; a failed verify queues errors, which are cleared.
bool signedBy(X509* cert, X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const bool ok = key && X509_verify(cert, key) == 1;
    ERR_clear_error();
    return ok;
}

bool selfIssued(X509* cert) {
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

// Fit to sign certificates: a CA by its basic constraints, or a version 1 certificate at the top of the
// chain (old roots carry no extensions). The path length counts the CA certificates below, the end
// certificate not included.
bool validCa(X509* cert, bool top, uint32_t casBelow) {
    // Example: for element 3 of leaf, CA1, CA2, CA3, casBelow is 2, so a path length of 1 fails
    // and 2 passes; a negative value means no limit.
    const uint32_t flags = X509_get_extension_flags(cert);
    if (flags & EXFLAG_INVALID) return false;
    // Without basic constraints only a version 1 certificate (version value 0) at the top may
    // sign.
    if (!(flags & EXFLAG_BCONS)) return top && X509_get_version(cert) == 0;
    if (!(flags & EXFLAG_CA)) return false;
    const long pathLength = X509_get_pathlen(cert);
    return pathLength < 0 || uint64_t(pathLength) >= casBelow;
}

// An issuer's key usage, when it has one, must allow certificate signing.
bool mayIssue(X509* cert) {
    return !(X509_get_extension_flags(cert) & EXFLAG_KUSAGE) || (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN);
}

// A critical extension the engine cannot honour (OpenSSL's list of the extensions it processes).
bool hasUnknownCriticalExtension(X509* cert) {
    return (X509_get_extension_flags(cert) & EXFLAG_CRITICAL) != 0;
}

// Any other verdict, such as an allocation failure, gives only the general invalid bit.
uint32_t nameConstraintBits(int verdict) {
    switch (verdict) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_PERMITTED_VIOLATION:
            return CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
        case X509_V_ERR_EXCLUDED_VIOLATION:
            return CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
        case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
        case X509_V_ERR_SUBTREE_MINMAX:
            return CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
        default:
            return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    }
}

bool hasDnsName(X509* cert) {
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found; ++i)
        found = sk_GENERAL_NAME_value(names, i)->type == GEN_DNS;
    GENERAL_NAMES_free(names);
    return found;
}

// The name constraints of every CA in the path over the certificates below it: the subject and the
// alternative names of each, and for an end certificate without a DNS name also a common name that reads as
// a host name (the name a TLS peer is then matched by). A self-issued CA below the constraining one is
// not held to them (RFC 5280, 6.1.3 b).
std::vector<uint32_t> nameConstraintErrors(const std::vector<X509*>& path) {
    // One mask per path position, the leaf at 0; position 0 is never a constraining CA, so the
    // scan starts at 1.
    std::vector<uint32_t> errors(path.size(), 0);
    for (size_t ca = 1; ca < path.size(); ++ca) {
        auto* constraints = static_cast<NAME_CONSTRAINTS*>(
            X509_get_ext_d2i(path[ca], NID_name_constraints, nullptr, nullptr));
        if (!constraints) {
            // The extension is there but does not decode: every certificate below is marked
            // invalid.
            if (X509_get_ext_by_NID(path[ca], NID_name_constraints, -1) >= 0)
                for (size_t below = 0; below < ca; ++below)
                    errors[below] |= CERT_TRUST_INVALID_NAME_CONSTRAINTS;
            continue;
        }
        for (size_t below = 0; below < ca; ++below) {
            // The leaf is checked even when it is self-issued; only self-issued CAs below are
            // exempt.
            if (below > 0 && selfIssued(path[below])) continue;
            X509_get_extension_flags(path[below]);  // parses the alternative names the check reads
            int verdict = NAME_CONSTRAINTS_check(path[below], constraints);
            // The common-name check runs only for the leaf, only when the names passed and only
            // when it has no DNS alternative name.
            if (verdict == X509_V_OK && below == 0 && !hasDnsName(path[below]))
                verdict = NAME_CONSTRAINTS_check_CN(path[below], constraints);
            errors[below] |= nameConstraintBits(verdict);
        }
        NAME_CONSTRAINTS_free(constraints);
    }
    ERR_clear_error();
    return errors;
}

bool usageAllowed(X509* cert, const CERT_USAGE_MATCH& usage) {
    // An empty request allows every certificate.
    if (usage.Usage.cUsageIdentifier == 0 || !usage.Usage.rgpszUsageIdentifier) return true;
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    // A null result, with no extension to read, leaves the certificate unrestricted.
    if (!eku) return true;  // no restriction
    auto holds = [eku](const char* oid) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
            char text[128];
            // Numeric form only (last argument 1), so the text compares with the dotted OIDs of
            // the request; the any-usage OID satisfies every requested OID.
            OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(eku, i), 1);
            if (std::strcmp(text, oid) == 0 || std::strcmp(text, "2.5.29.37.0") == 0) return true;
        }
        return false;
    };
    bool all = true, any = false;
    // A null entry counts as not held. Example: a request for server and client auth against a
    // certificate holding only server auth gives true under OR and false under AND.
    for (uint32_t i = 0; i < usage.Usage.cUsageIdentifier; ++i) {
        const char* oid = usage.Usage.rgpszUsageIdentifier[i];
        const bool held = oid && holds(oid);
        all = all && held;
        any = any || held;
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return usage.dwType == USAGE_MATCH_TYPE_OR ? any : all;
}

// The issuer of `cert` among the candidates, never one in `used`: a trusted one that verifies the signature,
// then any that verifies, then a trusted one, then any with the right name. -1 when none.
int findIssuer(const CandidateSet& set, X509* cert, const std::vector<X509*>& used) {
    int best = -1, bestRank = 0;
    for (size_t i = 0; i < set.items.size(); ++i) {
        X509* candidate = set.items[i].cert.x;
        if (X509_NAME_cmp(X509_get_subject_name(candidate), X509_get_issuer_name(cert)) != 0) continue;
        bool seen = false;
        // Compared by content, so another copy of a certificate already in the path, taken from
        // another store, is skipped too; this keeps the climb from looping.
        for (X509* u : used) seen = seen || sameCertificate(u, candidate);
        if (seen) continue;
        // Ranks: signed and trusted 4, signed 3, trusted 2, name only 1, so any name match beats
        // the starting 0; a tie keeps the earlier candidate in set order.
        const int rank = (signedBy(cert, candidate) ? 2 : 0) + (set.items[i].trusted ? 1 : 0) + 1;
        if (rank > bestRank) {
            best = int(i);
            bestRank = rank;
        }
    }
    return best;
}

// Matched by content, so a self-issued certificate counts as trusted when any trusted source holds
// a copy of it.
bool isTrusted(const CandidateSet& set, X509* cert) {
    for (const auto& c : set.items)
        if (c.trusted && sameCertificate(c.cert.x, cert)) return true;
    return false;
}

}  // namespace

namespace chain {

// Sound only because the context is the holder's first member, so the context pointer handed out
// is the holder's address.
ChainHolder* holderOf(PCCERT_CHAIN_CONTEXT chain) {
    return chain ? reinterpret_cast<ChainHolder*>(const_cast<CERT_CHAIN_CONTEXT*>(chain)) : nullptr;
}

}  // namespace chain

namespace testing {
void setSystemTrustBundleEnabled(bool enabled) { gBundleEnabled = enabled; }
}  // namespace testing

bool CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, const FILETIME* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, uint32_t, void* reserved,
                             PCCERT_CHAIN_CONTEXT* out) {
    // Cleared first so every failure leaves the caller's pointer null.
    if (out) *out = nullptr;
    if (engine || reserved || !certificate || !para || !out || !certificate->pbCertEncoded) {
        SetLastError(E_INVALIDARG);
        return false;
    }
    // A certificate with trailing bytes is refused here too.
    X509Ref leaf(parse(certificate));
    if (!leaf.x) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return false;
    }
    // Restored on success so error codes set by the store calls below do not reach the caller.
    const uint32_t savedError = GetLastError();
    try {
        // Insertion order is the tie-break of findIssuer: user ROOT, machine ROOT, bundle,
        // additional store, user CA, machine CA.
        CandidateSet set;
        addSystemStore(set, "ROOT", CERT_SYSTEM_STORE_CURRENT_USER, true);
        addSystemStore(set, "ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE, true);
        if (gBundleEnabled)
            for (X509* cert : systemBundle()) {
                // The candidate's X509Ref adopts this extra reference; the bundle keeps its own.
                X509_up_ref(cert);
                set.items.push_back({X509Ref(cert), nullptr, true});
            }
        addStore(set, additional, false);
        addSystemStore(set, "CA", CERT_SYSTEM_STORE_CURRENT_USER, false);
        addSystemStore(set, "CA", CERT_SYSTEM_STORE_LOCAL_MACHINE, false);

        // Microseconds divided by 1,000,000, truncated to whole seconds; a null time means the
        // current time.
        const time_t now = time ? time_t(fileTimeToUnixMicros(*time) / 1000000) : std::time(nullptr);

        // The path: the leaf, then each issuer found.
        std::vector<X509*> path{leaf.x};
        // For each path element, its candidate index in the set; -1 for the leaf, which comes from
        // the caller's context.
        std::vector<int> sources{-1};
        uint32_t topError = 0;
        bool topSigned = false;  // the top's signature was checked (self-signed)
        for (;;) {
            // Path entries are borrowed from leaf and the set, which both live until this block
            // ends.
            X509* top = path.back();
            // Stops on a name match alone; the self-signature is checked below. A trusted
            // certificate that is not self-issued does not stop the climb.
            if (selfIssued(top)) {
                topSigned = true;
                if (!isTrusted(set, top)) topError = CERT_TRUST_IS_UNTRUSTED_ROOT;
                break;
            }
            // With kMaxChainLength at 16, a path of 16 elements with no self-issued top ends as a
            // partial chain.
            if (path.size() >= kMaxChainLength) {
                topError = CERT_TRUST_IS_PARTIAL_CHAIN;
                break;
            }
            const int issuer = findIssuer(set, top, path);
            if (issuer < 0) {
                topError = CERT_TRUST_IS_PARTIAL_CHAIN;
                break;
            }
            path.push_back(set.items[size_t(issuer)].cert.x);
            sources.push_back(issuer);
        }

        auto holder = std::make_unique<chain::ChainHolder>();
        const size_t count = path.size();
        // Both vectors are sized once here; elementPointers keeps addresses into elements, which
        // stay valid because elements is not resized again.
        holder->elements.resize(count);
        holder->elementPointers.resize(count);
        uint32_t errors = 0, info = 0;
        const std::vector<uint32_t> nameErrors = nameConstraintErrors(path);
        for (size_t i = 0; i < count; ++i) {
            X509* cert = path[i];
            CERT_CHAIN_ELEMENT& element = holder->elements[i];
            element.cbSize = sizeof element;
            if (i == 0) {
                element.pCertContext = CertDuplicateCertificateContext(certificate);
            } else {
                Candidate& source = set.items[size_t(sources[i])];
                if (source.context) {
                    element.pCertContext = CertDuplicateCertificateContext(source.context);
                } else {
                    // A bundle certificate has no context, so one is made from its DER encoding.
                    unsigned char* der = nullptr;
                    const int length = i2d_X509(cert, &der);
                    if (length > 0)
                        element.pCertContext =
                            CertCreateCertificateContext(X509_ASN_ENCODING, der, uint32_t(length));
                    OPENSSL_free(der);
                }
                if (!element.pCertContext) {
                    // Drops the contexts already taken; the unique_ptr then deletes the holder.
                    holder->release();
                    SetLastError(NTE_NO_MEMORY);
                    return false;
                }
            }
            uint32_t e = 0, n = 0;
            // Valid only strictly after notBefore and strictly before now reaches notAfter; a time
            // that does not parse makes X509_cmp_time return 0, which also marks the element.
            if (X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t*>(&now)) >= 0 ||
                X509_cmp_time(X509_get0_notAfter(cert), const_cast<time_t*>(&now)) <= 0)
                e |= CERT_TRUST_IS_NOT_TIME_VALID;
            const bool last = i + 1 == count;
            if (!last) {
                if (!signedBy(cert, path[i + 1])) e |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
                n |= CERT_TRUST_HAS_EXACT_MATCH_ISSUER;
            } else if (topSigned) {
                if (!signedBy(cert, cert)) e |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
                n |= CERT_TRUST_HAS_EXACT_MATCH_ISSUER | CERT_TRUST_IS_SELF_SIGNED;
            }
            // Element i has i-1 CAs below it (elements 1 to i-1); the leaf is never held to CA
            // rules.
            if (i > 0 && !validCa(cert, last, uint32_t(i - 1))) e |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
            if (i > 0 && !mayIssue(cert)) e |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
            if (hasUnknownCriticalExtension(cert)) e |= CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
            e |= nameErrors[i];
            if (!usageAllowed(cert, para->RequestedUsage)) e |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
            // The end reason of the climb goes on the top element only.
            if (last) e |= topError;
            element.TrustStatus = {e, n};
            holder->elementPointers[i] = &element;
            // The chain's status is the OR of every element's.
            errors |= e;
            info |= n;
        }
        holder->simple.cbSize = sizeof holder->simple;
        holder->simple.TrustStatus = {errors, info};
        holder->simple.cElement = uint32_t(count);
        holder->simple.rgpElement = holder->elementPointers.data();
        // Links the context to the simple chain, the simple chain to the element pointers, and
        // those to the elements, all inside the holder.
        holder->simplePointer = &holder->simple;
        holder->context.cbSize = sizeof holder->context;
        holder->context.TrustStatus = {errors, info};
        holder->context.cChain = 1;
        holder->context.rgpChain = &holder->simplePointer;
        *out = &holder.release()->context;
        SetLastError(savedError);
        return true;
    } catch (...) {
        SetLastError(NTE_NO_MEMORY);
        return false;
    }
}

void chain::ChainHolder::release() {
    for (auto& element : elements)
        if (element.pCertContext) {
            CertFreeCertificateContext(element.pCertContext);
            // Nulled so a second release frees nothing twice.
            element.pCertContext = nullptr;
        }
}

// Only for contexts made by CertGetCertificateChain, since holderOf casts the pointer straight to
// its holder.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext) {
    chain::ChainHolder* holder = chain::holderOf(chainContext);
    if (!holder) return;
    holder->release();
    delete holder;
}

}  // namespace win32
