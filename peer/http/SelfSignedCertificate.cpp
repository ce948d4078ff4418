/*
 * Builds a self-signed TLS certificate and a fresh P-256 key with OpenSSL and returns both as PEM
 * text. Each OpenSSL object is held by a unique_ptr with one of the small deleters below. When
 * require turns a failed step into std::runtime_error, whatever was built so far is therefore
 * freed. makeSelfSignedIdentity fills the certificate in order: version, serial, validity, subject
 * and issuer, public key, then extensions. It signs last, and toPem then serializes the
 * certificate and the key through a memory BIO.
 */
#include "peer/http/SelfSignedCertificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace Tavro::Peer::Http {

namespace {

// These deleters let unique_ptr release each OpenSSL object on every exit path, including a throw
// from require.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

// Turns a failed OpenSSL call into an exception whose message names the step, for example
// "self-signed certificate: signing failed".
void require(bool ok, const char* step)
{
    if (!ok) {
        throw std::runtime_error(std::string("self-signed certificate: ") + step + " failed");
    }
}

void addExtension(X509* certificate, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as both issuer and subject, so the "hash" subject key identifier
    // is computed from its own public key. That key must therefore be set before the extensions
    // are added.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    require(extension != nullptr, "building an extension");
    // An index of -1 appends the extension at the end of the list.
    require(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// Writer is any callable that writes PEM into the given BIO and returns 1 on success.
template <typename Writer>
std::string toPem(Writer write)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr, "allocating a memory BIO");
    require(write(bio.get()) == 1, "writing PEM");
    char* data = nullptr;
    // The returned pointer points into the BIO's own buffer, so the bytes are copied into the
    // string before the BIO is freed on return.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TlsIdentity makeSelfSignedIdentity(const std::vector<std::string>& ipAddresses,
                                   const std::vector<std::string>& dnsNames, int validDays)
{
    // At least one name is required because the common name below is taken from the first entry.
    require(!ipAddresses.empty() || !dnsNames.empty(), "naming at least one subject");

    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    require(key != nullptr, "generating the key");

    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    require(certificate != nullptr, "allocating the certificate");
    // The value 2 means X.509 version 3, the version that carries extensions.
    require(X509_set_version(certificate.get(), 2) == 1, "setting the version");

    // A random serial keeps clients from confusing two certificates made in one run.
    std::unique_ptr<BIGNUM, BignumFree> serial(BN_new());
    // 63 random bits keep the serial below 2^63, so it is positive and fits in eight bytes.
    require(serial != nullptr && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
            "drawing the serial");
    require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr,
            "setting the serial");

    // The start of validity is set 3600 seconds in the past, so a client whose clock runs slightly
    // behind still accepts the certificate.
    require(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr,
            "setting the start of validity");
    // The validity is given in seconds from now; the default of 2 days gives 172800 seconds.
    require(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * validDays) != nullptr,
            "setting the end of validity");

    // The first IP address is preferred; the first DNS name is used only when no address is given.
    const std::string& commonName = ipAddresses.empty() ? dnsNames.front() : ipAddresses.front();
    X509_NAME* name = X509_get_subject_name(certificate.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                       0) == 1,
            "setting the common name");
    // The issuer equals the subject, and with CA:TRUE below this makes the certificate its own
    // authority.
    require(X509_set_issuer_name(certificate.get(), name) == 1, "setting the issuer");
    require(X509_set_pubkey(certificate.get(), key.get()) == 1, "setting the public key");

    std::string alternativeNames;
    for (const auto& address : ipAddresses) {
        alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + address;
    }
    for (const auto& dnsName : dnsNames) {
        alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + dnsName;
    }
    // CA:TRUE and keyCertSign let a client load this certificate as its trust anchor, while
    // serverAuth and digitalSignature let the same certificate serve TLS.
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), NID_subject_alt_name, alternativeNames);

    // Signing comes after every field and extension, because any later change would no longer
    // match the signature.
    require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");

    TlsIdentity identity;
    identity.certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
    identity.privateKeyPem = toPem([&](BIO* bio) {
        // With no cipher and no password, the private key is written unencrypted.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return identity;
}

}  // namespace Tavro::Peer::Http
