// A throw-away PKI for the TLS tests, made with the openssl command in a
// temporary directory that is removed at exit: a CA, a hub certificate for
// 127.0.0.1 / localhost, a hub certificate for another name, and a node
// certificate for client authentication with its renewal (the same subject,
// another key, serial number and validity). Plus OpenSSL contexts built
// directly from those files, for tests that do not go through the PEM
// configuration builders.
#pragma once

#include "bacnet/transport/sc_tls.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace bacnet::test {

class TestPki {
public:
    /// The process-wide PKI, made on first use; null when the openssl
    /// command is missing or failed (tests then skip).
    static const TestPki* get() {
        static const std::unique_ptr<TestPki> pki = make();
        return pki.get();
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& dir() const { return dir_; }

    /// Writes `text` into a new file of the PKI directory and returns its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return path(name);
    }

    ~TestPki() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    explicit TestPki(std::filesystem::path dir) : dir_(std::move(dir)) {}

    static bool sh(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

    static std::unique_ptr<TestPki> make() {
        if (!sh("command -v openssl")) return nullptr;
        std::string pattern = (std::filesystem::temp_directory_path() / "varno-sc-tls-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
        std::unique_ptr<TestPki> pki(new TestPki(pattern));
        const std::string d = pattern;
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const auto leaf = [&](const std::string& name, const std::string& san, const std::string& usage) {
            std::ofstream(d + "/" + name + ".ext") << "basicConstraints=CA:FALSE\n"
                                                   << "keyUsage=digitalSignature\n"
                                                   << "extendedKeyUsage=" << usage << "\n"
                                                   << (san.empty() ? "" : "subjectAltName=" + san + "\n");
            return sh("cd " + d + " && openssl req " + ec + " -keyout " + name + ".key -out " + name +
                      ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
                      ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out " + name + ".pem -extfile " +
                      name + ".ext");
        };
        const bool made =
            sh("cd " + d + " && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 30 -subj /CN=varno-test-ca") &&
            leaf("hub", "IP:127.0.0.1,DNS:localhost", "serverAuth") &&
            leaf("elsewhere", "DNS:elsewhere.example", "serverAuth") && leaf("node", "", "clientAuth") &&
            sh("cd " + d + " && openssl req " + ec + " -keyout node-renewed.key -out node-renewed.csr -subj /CN=node" +
               " && openssl x509 -req -in node-renewed.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 60" +
               " -out node-renewed.pem -extfile node.ext") &&
            sh("cd " + d + " && openssl req -x509 " + ec +
               " -keyout stranger-ca.key -out stranger-ca.pem -days 30 -subj /CN=stranger-ca") &&
            sh("cd " + d + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-pkcs8.key" +
               " && openssl pkey -in rsa-pkcs8.key -traditional -out rsa-pkcs1.key") &&
            sh("cd " + d + " && openssl pkey -in hub.key -out hub-sec1.key -traditional");
        if (!made) return nullptr;
        std::filesystem::permissions(d, std::filesystem::perms::owner_all);
        return pki;
    }

    std::filesystem::path dir_;
};

#define VARNO_REQUIRE_PKI(pki)                                                      \
    const ::bacnet::test::TestPki* pki = ::bacnet::test::TestPki::get();            \
    if (pki == nullptr) GTEST_SKIP() << "the openssl command is needed to make the test certificates"

/// A TLS 1.3 client context trusting `ca`, presenting `cert` when given.
inline std::shared_ptr<const TlsClientConfig> client_config(const std::string& ca, const std::string& cert = {},
                                                            const std::string& key = {}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty()) {
        SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    }
    return TlsClientConfig::adopt(ctx);
}

/// A server context presenting `cert`; `max_version` caps the protocol
/// (TLS1_2_VERSION makes a server a TLS 1.3 client cannot talk to);
/// `client_ca` requires client certificates issued by it.
inline SSL_CTX* server_context(const std::string& cert, const std::string& key, int max_version = TLS1_3_VERSION,
                               const std::string& client_ca = {}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    if (!client_ca.empty()) {
        SSL_CTX_load_verify_locations(ctx, client_ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

}  // namespace bacnet::test
