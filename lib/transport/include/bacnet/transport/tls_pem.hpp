// TLS 1.3 configurations for BACnet/SC built from PEM files: the node's
// client configuration and the hub's server configuration. Files are read whole, synchronously, on the calling thread.
// Every failure is an `Encoding` error with a fixed message naming the file's
// role; private key material never appears in a message or a log event.
#pragma once

#include "bacnet/transport/sc_tls.hpp"
#include "bacnet/types/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bacnet {

/// The client configuration: TLS 1.3 only; the hub's certificate checked
/// against the certificates of `ca_cert_path` (then also against the hub's
/// name) or, without it, against the system trust store (SSL_CERT_FILE /
/// SSL_CERT_DIR or the distribution's default locations); a client
/// certificate presented when `client_cert_path` and `client_key_path` are
/// both given. Giving only one of them fails after the roots were built.
Result<std::shared_ptr<const TlsClientConfig>> build_client_tls_config(
    const std::optional<std::string>& ca_cert_path, const std::optional<std::string>& client_cert_path,
    const std::optional<std::string>& client_key_path);

/// The DER octets of the subject name of the first certificate of the PEM
/// file at `path`: what a renewal of the certificate keeps, unlike its key,
/// serial number and validity. Nothing when the file cannot be read or
/// holds no certificate.
std::optional<std::vector<std::uint8_t>> first_certificate_subject(const std::string& path);

/// The hub configuration: TLS 1.3 only, presenting the chain of `cert_path`
/// with the key of `key_path`; with `ca_cert_path` every client must present
/// a certificate that chains to one of that file's certificates, without it
/// none is asked for.
Result<std::shared_ptr<const TlsServerConfig>> build_server_tls_config(
    const std::string& cert_path, const std::string& key_path, const std::optional<std::string>& ca_cert_path);

}  // namespace bacnet
