#pragma once

#include <string>
#include <vector>

namespace Tavro::Peer::Http {

// A certificate and its private key, both PEM texts. The certificate signs itself and is its own
// authority, so a client that trusts it (as its CA bundle) accepts the server that presents it.
struct TlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

// Makes a fresh P-256 key and a self-signed certificate valid from an hour ago for `validDays`
// days. Every entry of `ipAddresses` becomes an IP subject alternative name and every entry of
// `dnsNames` a DNS one; the first entry names the subject. Throws std::runtime_error when OpenSSL
// refuses a step (for example an address text that is not an IP address).
TlsIdentity makeSelfSignedIdentity(const std::vector<std::string>& ipAddresses,
                                   const std::vector<std::string>& dnsNames = {}, int validDays = 2);

}  // namespace Tavro::Peer::Http
