/*
 * Builds a certificate chain with OpenSSL against trust anchors made of the build's root plus PEM
 * files in the machine's trust/roots folder, and reports it in CryptoAPI's terms, as error and
 * info bits per element. The verifier calls CollectComplaint for each problem, which records it by
 * depth and lets verification go on. BuildChain then folds those depths onto the chain it built,
 * adds its own extended key usage and self-signed checks, and ORs everything into the chain's
 * status. TrustErrorFromChainStatus reduces that status to a single HRESULT, and two helpers
 * convert between FILETIME and time_t.
 */
#include "trust/Chain.h"

#include <dirent.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "machine/MachineRoot.h"
#include "zel_signing.h"

namespace win32::trust {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01, and time_t counts seconds from 1970-01-01; these
// are the two conversion factors between them.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

// The verifier's complaints by certificate depth; verification goes on after each one, so the
// chain is complete and every problem is known, as Windows reports them.
struct Complaints {
    std::vector<DWORD> byDepth;
};

// Each OpenSSL verify error maps to one CERT_TRUST_ bit. An error not listed counts as an invalid
// extension, and X509_V_OK adds nothing.
DWORD StatusFromVerifyError(int error) {
    switch (error) {
        case X509_V_OK:
            return 0;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return CERT_TRUST_IS_NOT_TIME_VALID;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_CA_MD_TOO_WEAK:
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
            return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return CERT_TRUST_IS_UNTRUSTED_ROOT;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return CERT_TRUST_IS_PARTIAL_CHAIN;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
            return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
        case X509_V_ERR_INVALID_PURPOSE:
            return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        default:
            return CERT_TRUST_INVALID_EXTENSION;
    }
}

int CollectComplaint(int ok, X509_STORE_CTX* ctx) {
    // Returning 1 even for an error makes OpenSSL carry on, so X509_verify_cert builds the whole
    // chain.
    if (ok != 1) {
        auto* complaints = static_cast<Complaints*>(X509_STORE_CTX_get_app_data(ctx));
        // The depth is clamped at 0 so that a negative value cannot index the vector.
        const int depth = std::max(0, X509_STORE_CTX_get_error_depth(ctx));
        // The vector grows on demand. A first complaint at depth 2 makes it size 3, with zeros at
        // depths 0 and 1, and several errors at one depth OR together.
        if (complaints->byDepth.size() <= static_cast<size_t>(depth)) {
            complaints->byDepth.resize(static_cast<size_t>(depth) + 1, 0);
        }
        complaints->byDepth[static_cast<size_t>(depth)] |=
            StatusFromVerifyError(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

void AddPemCertificates(X509_STORE* store, BIO* pem) {
    // The store takes its own reference to each certificate, so the one read here is freed.
    // Reading stops at the first failure, which includes the end of the data.
    while (X509* cert = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    // The read that ends the loop leaves an error on OpenSSL's queue, so the queue is cleared.
    ERR_clear_error();
}

// The build's root and the machine's own trusted roots.
X509StorePtr TrustAnchors() {
    X509StorePtr store(X509_STORE_new());
    // A null store is returned when allocation fails, and BuildChain then reports a partial chain.
    if (!store) {
        return store;
    }
    const char* kBuildRoot = zel_signing::kRootPem;
    BioPtr builtIn(
        BIO_new_mem_buf(kBuildRoot, static_cast<int>(sizeof(zel_signing::kRootPem) - 1)));
    if (builtIn) {
        AddPemCertificates(store.get(), builtIn.get());
    }
    const auto folder = MachinePath("trust/roots");
    // Without a machine root, only the build's root is trusted.
    if (!folder.ok()) {
        return store;
    }
    if (DIR* dir = ::opendir(folder.value.c_str())) {
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // Only .pem and .crt files with something before the extension are loaded; the length
            // check rejects a bare ".pem".
            if (name.size() > 4 && (name.ends_with(".pem") || name.ends_with(".crt"))) {
                names.push_back(name);
            }
        }
        ::closedir(dir);
        // Sorting the names makes the load order the same whatever order readdir returns them in.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            BioPtr file(BIO_new_file((folder.value + "/" + name).c_str(), "r"));
            if (file) {
                AddPemCertificates(store.get(), file.get());
            }
        }
    }
    ERR_clear_error();
    return store;
}

std::vector<std::string> UsagesOf(X509* cert, bool* present) {
    std::vector<std::string> oids;
    // present tells a missing extension apart from one that holds no readable OIDs. The OIDs are
    // kept as dotted text because OBJ_obj2txt is called with no_name set to 1.
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    *present = usage != nullptr;
    if (usage != nullptr) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
            char text[128];
            if (OBJ_obj2txt(text, sizeof(text), sk_ASN1_OBJECT_value(usage, i), 1) > 0) {
                oids.emplace_back(text);
            }
        }
        EXTENDED_KEY_USAGE_free(usage);
    }
    ERR_clear_error();
    return oids;
}

bool UsageAllowed(X509* cert, const UsageRequest& request, bool mustCarry) {
    // An empty request places no limit on usage.
    if (request.oids.empty()) {
        return true;
    }
    bool present = false;
    const auto oids = UsagesOf(cert, &present);
    // Only the leaf (mustCarry) must carry the extension; an issuer without it allows every usage.
    if (!present) {
        return !mustCarry;
    }
    const auto has = [&](const std::string& oid) {
        // In issuers, the anyExtendedKeyUsage OID stands for every usage, but not in the leaf. So
        // for a request of serverAuth, a CA carrying only that OID passes, while a leaf carrying
        // only it fails.
        return std::find(oids.begin(), oids.end(), oid) != oids.end() ||
               (!mustCarry && std::find(oids.begin(), oids.end(), "2.5.29.37.0") != oids.end());
    };
    // matchAll needs every requested OID; otherwise any one of them is enough.
    return request.matchAll ? std::all_of(request.oids.begin(), request.oids.end(), has)
                            : std::any_of(request.oids.begin(), request.oids.end(), has);
}

}  // namespace

Chain BuildChain(X509* cert, STACK_OF(X509) * untrusted, time_t at, const UsageRequest& usage) {
    Chain chain;
    X509StorePtr anchors = TrustAnchors();
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    Complaints complaints;
    // If setup fails, the chain is just the leaf, marked as a partial chain, so callers always get
    // at least one element.
    if (!anchors || !ctx || X509_STORE_CTX_init(ctx.get(), anchors.get(), cert, untrusted) != 1) {
        ERR_clear_error();
        chain.elements.push_back({ShareX509(cert), CERT_TRUST_IS_PARTIAL_CHAIN, 0});
        chain.errorStatus = CERT_TRUST_IS_PARTIAL_CHAIN;
        return chain;
    }
    X509_STORE_CTX_set_app_data(ctx.get(), &complaints);
    X509_STORE_CTX_set_verify_cb(ctx.get(), CollectComplaint);
    // The certificates are checked at the given time rather than now, with no flags set.
    X509_STORE_CTX_set_time(ctx.get(), 0, at);
    // The result is ignored: every problem reaches the chain through the complaints the callback
    // collects.
    X509_verify_cert(ctx.get());
    ERR_clear_error();

    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    const int count = built != nullptr ? sk_X509_num(built) : 0;
    // When no chain was built, the leaf stands alone, so the mapping of depths below always has an
    // element to land on.
    if (count == 0) {
        chain.elements.push_back({ShareX509(cert), 0, 0});
    }
    for (int i = 0; i < count; ++i) {
        chain.elements.push_back({ShareX509(sk_X509_value(built, i)), 0, 0});
    }
    for (size_t depth = 0; depth < complaints.byDepth.size(); ++depth) {
        // Depths beyond the built chain fold onto its last element. With two elements, a complaint
        // at depth 3 lands on index 1.
        const size_t index = std::min(depth, chain.elements.size() - 1);
        chain.elements[index].errorStatus |= complaints.byDepth[depth];
    }
    for (size_t i = 0; i < chain.elements.size(); ++i) {
        ChainElement& element = chain.elements[i];
        if (!UsageAllowed(element.cert.get(), usage, i == 0)) {
            element.errorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        }
        // An element counts as self-signed when X509_check_issued finds that it issued itself.
        if (X509_check_issued(element.cert.get(), element.cert.get()) == X509_V_OK) {
            element.infoStatus |= CERT_TRUST_IS_SELF_SIGNED;
        }
        chain.errorStatus |= element.errorStatus;
    }
    // The chain's info is only the top element's self-signed bit. elements is never empty here,
    // because a chain that was not built still holds the leaf.
    chain.infoStatus = chain.elements.back().infoStatus & CERT_TRUST_IS_SELF_SIGNED;
    return chain;
}

// Errors are ranked: signature, then untrusted root, then partial chain, then time, then usage,
// then basic constraints. For example, an expired chain with an untrusted root gives
// CERT_E_UNTRUSTEDROOT. Any other bit, such as an invalid extension alone, gives TRUST_E_FAIL.
HRESULT TrustErrorFromChainStatus(DWORD errorStatus) {
    if (errorStatus == 0) {
        return S_OK;
    }
    if (errorStatus & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
        return TRUST_E_CERT_SIGNATURE;
    }
    if (errorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) {
        return CERT_E_UNTRUSTEDROOT;
    }
    if (errorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) {
        return CERT_E_CHAINING;
    }
    if (errorStatus & CERT_TRUST_IS_NOT_TIME_VALID) {
        return CERT_E_EXPIRED;
    }
    if (errorStatus & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
        return CERT_E_WRONG_USAGE;
    }
    if (errorStatus & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) {
        return TRUST_E_BASIC_CONSTRAINTS;
    }
    return TRUST_E_FAIL;
}

// Only an exact OID match counts, unlike UsageAllowed: anyExtendedKeyUsage does not count, and a
// missing extension gives false.
bool CertificateHasUsage(X509* cert, const std::string& oid) {
    bool present = false;
    const auto oids = UsagesOf(cert, &present);
    return std::find(oids.begin(), oids.end(), oid) != oids.end();
}

time_t TimeFromFileTime(const FILETIME& fileTime) {
    const int64_t ticks = static_cast<int64_t>(
        (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime);
    // Integer division drops the sub-second ticks. For example, 116444736000000000 ticks is
    // 11644473600 s, which gives time 0.
    return static_cast<time_t>(ticks / kTicksPerSecond - kSecondsFrom1601To1970);
}

FILETIME FileTimeFromTime(time_t seconds) {
    // This is the inverse in whole seconds: time 0 becomes 116444736000000000 ticks, split into
    // the low and high DWORDs.
    const uint64_t ticks = static_cast<uint64_t>(
        (static_cast<int64_t>(seconds) + kSecondsFrom1601To1970) * kTicksPerSecond);
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace win32::trust
