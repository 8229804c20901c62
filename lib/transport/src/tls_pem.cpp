/*
 * Turns PEM files into OpenSSL contexts for TLS 1.3 clients and servers, and reads the encoded
 * subject of a file's first certificate. A file is read into memory, split into PEM sections, and
 * decoded into certificates or a private key, which then go into a trust store or into the context
 * itself. Helpers below return plain reason strings; the two builders and the CA loaders put the
 * failing step in front of them. OpenSSL's error queue is shared by these steps, so it is cleared
 * before work whose reason may be reported.
 */
#include "bacnet/transport/tls_pem.hpp"

#include "bacnet/log.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ranges>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace bacnet {
namespace {

constexpr std::string_view tls_pem_target = "varno::tls";

// These deleters drop one reference rather than destroy outright. A certificate, key or store that
// a context has taken a reference to lives on after the local pointer is gone.
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

Error config_error(std::string message) { return Error::encoding(std::move(message)); }

// The reason of the latest TLS library failure; the queue is emptied.
std::string openssl_reason() {
    unsigned long code = 0;
    // ERR_get_error hands out the oldest entry first, so the value kept when the loop ends is the
    // newest one. Zero means the queue was empty.
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return "unknown error";
    // The lookup gives null for a code with no registered text; the number is then printed in
    // hexadecimal.
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : fmt::format("error code {:#x}", last);
}

// A file's octets, wiped when released (key files pass through here).
class FileOctets {
public:
    FileOctets() = default;
    explicit FileOctets(std::vector<char> octets) : octets_(std::move(octets)) {}
    // Declaring the moves removes the copy operations, so the octets cannot be duplicated by
    // accident. A moved-from vector is empty, and its destructor then has nothing to wipe.
    FileOctets(FileOctets&&) noexcept = default;
    FileOctets& operator=(FileOctets&&) noexcept = default;
    ~FileOctets() {
        // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
        // optimised away.
        if (!octets_.empty()) OPENSSL_cleanse(octets_.data(), octets_.size());
    }
    const std::vector<char>& octets() const noexcept { return octets_; }

private:
    std::vector<char> octets_;
};

// The file's content, or the operating system's reason.
std::expected<FileOctets, std::string> read_file(const std::string& path) {
    // The stream reports no reason of its own, so errno is reset first: a value left by an earlier
    // call must not be taken for this failure. If it is still zero after a failed open, ENOENT
    // stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::system_category().message(errno != 0 ? errno : ENOENT));
    std::error_code ec;
    // On Linux a directory can be opened for reading and fails only when read, so it is refused
    // here with a clear reason. If the check itself fails it counts as "not a directory" and
    // reading goes on.
    if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::system_category().message(EISDIR));
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::vector<char> octets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::system_category().message(errno != 0 ? errno : EIO));
    return FileOctets(std::move(octets));
}

// One PEM block: the label from its BEGIN line and the base64-decoded content, not yet parsed. For
// a key block, der holds the secret itself.
struct PemSection {
    std::string name;
    std::vector<unsigned char> der;
};

// Every PEM section of `file` in order, or the PEM reader's reason.
std::expected<std::vector<PemSection>, std::string> pem_sections(const FileOctets& file) {
    std::vector<PemSection> sections;
    // The loop below judges the end of input by the newest queue entry, so older entries are
    // removed first.
    ERR_clear_error();
    // An empty file has no buffer of its own; the reader is given an empty
    // one, in which it finds no section.
    const char* octets = file.octets().empty() ? "" : file.octets().data();
    // The memory BIO reads straight from the file's buffer without copying it, so the file must
    // outlive the BIO.
    BioPtr bio(BIO_new_mem_buf(octets, static_cast<int>(file.octets().size())));
    if (!bio) return std::unexpected(openssl_reason());
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 0) {
            const unsigned long code = ERR_peek_last_error();
            // Running out of BEGIN lines is how the reader signals the end of the input. A file
            // with no PEM block at all therefore gives an empty list, and callers that need a
            // section must check for that. Other failures, such as a block cut off before its END
            // line, fail the whole file, including blocks already read.
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return sections;
            }
            return std::unexpected(openssl_reason());
        }
        PemSection section{name, std::vector<unsigned char>(data, data + length)};
        // The block may be a private key, so OpenSSL's buffer is wiped before it is freed. The
        // name, header and data buffers are allocated by the reader on success and must be
        // released here.
        OPENSSL_cleanse(data, static_cast<std::size_t>(length));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        sections.push_back(std::move(section));
    }
}

// Wipes the decoded sections when the scope ends, whichever return is taken. It holds a reference,
// so it must be declared after the vector it refers to: locals are destroyed in reverse order, and
// the wipe then runs while the vector still exists.
struct WipeSections {
    std::vector<PemSection>& sections;
    ~WipeSections() {
        for (auto& s : sections) OPENSSL_cleanse(s.der.data(), s.der.size());
    }
};

// The certificates of `file` in order (other sections skipped).
std::expected<std::vector<X509Ptr>, std::string> read_certificates(const FileOctets& file) {
    auto sections = pem_sections(file);
    if (!sections) return std::unexpected(std::move(sections.error()));
    std::vector<X509Ptr> certificates;
    for (const auto& section : *sections) {
        if (section.name != PEM_STRING_X509 && section.name != PEM_STRING_X509_OLD &&
            section.name != PEM_STRING_X509_TRUSTED) {
            continue;
        }
        // The decoder moves the pointer it is given past what it has read, so it gets a local
        // copy.
        const unsigned char* cursor = section.der.data();
        // A trusted-certificate block carries OpenSSL's trust settings after the certificate,
        // which only the AUX decoder reads.
        X509* certificate = section.name == PEM_STRING_X509_TRUSTED
                                ? d2i_X509_AUX(nullptr, &cursor, static_cast<long>(section.der.size()))
                                : d2i_X509(nullptr, &cursor, static_cast<long>(section.der.size()));
        // One certificate that cannot be decoded fails the whole file; those decoded before it are
        // released with the vector.
        if (certificate == nullptr) return std::unexpected(openssl_reason());
        certificates.emplace_back(certificate);
    }
    return certificates;
}

// The first private key of `file`: PKCS#8, PKCS#1 (RSA) or SEC1 (EC).
std::expected<PkeyPtr, std::string> read_private_key(const FileOctets& file) {
    auto sections = pem_sections(file);
    if (!sections) return std::unexpected(std::move(sections.error()));
    WipeSections wipe{*sections};
    for (const auto& section : *sections) {
        // Sections with other labels are passed over, so a certificate or EC parameters ahead of
        // the key do no harm. An encrypted PKCS#8 key has a label of its own and is passed over
        // too, which ends in "no private key found".
        if (section.name != PEM_STRING_PKCS8INF && section.name != PEM_STRING_RSA &&
            section.name != PEM_STRING_ECPRIVATEKEY) {
            continue;
        }
        const unsigned char* cursor = section.der.data();
        // The key type is worked out from the DER structure, so one call serves the three labels.
        // The first matching section decides: if it cannot be decoded, later ones are not tried.
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(section.der.size()));
        if (key == nullptr) return std::unexpected(openssl_reason());
        return PkeyPtr(key);
    }
    return std::unexpected(std::string("no private key found"));
}

// A private key that other accounts may read is accepted, but said.
void warn_if_key_exposed(const std::string& path) {
    struct stat info {};
    // This check only advises, so a failed stat is ignored and never stops the configuration.
    if (::stat(path.c_str(), &info) != 0) return;
    // With mode 0640 the group-read bit remains after the mask, and the warning shows 640; with
    // 0600 nothing remains and the function returns silently. The 0777 mask strips the file-type
    // bits from the printed mode.
    if ((info.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    BACNET_LOG(warn, tls_pem_target, "TLS private key file is readable by other users; restrict it to its owner",
               ("path", path), ("mode", fmt::format("{:o}", info.st_mode & 0777)));
}

// Loads the CA file an operator named. Finding no certificate is an error here, though not in
// read_certificates, because a store built from an empty list could verify no peer.
Result<std::vector<X509Ptr>> ca_certificates(const std::string& path) {
    auto file = read_file(path);
    if (!file) return fail(config_error(fmt::format("failed to read CA cert: {}", file.error())));
    auto certificates = read_certificates(*file);
    if (!certificates) return fail(config_error(fmt::format("failed to parse CA cert: {}", certificates.error())));
    if (certificates->empty()) return fail(config_error("no CA certificates found"));
    return std::move(*certificates);
}

// Builds a store from an explicitly given CA list and fails on the first certificate refused,
// where system_store leaves such a certificate out. The store takes its own references, so the
// caller may go on using the list or release it.
Result<StorePtr> store_of(const std::vector<X509Ptr>& certificates) {
    StorePtr store(X509_STORE_new());
    if (!store) return fail(config_error(fmt::format("failed to add CA cert: {}", openssl_reason())));
    for (const auto& certificate : certificates) {
        ERR_clear_error();
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
            return fail(config_error(fmt::format("failed to add CA cert: {}", openssl_reason())));
        }
    }
    return store;
}

// A trust-store location: named by its variable, or the distribution's
// default when the variable is unset.
struct StoreLocation {
    std::string path;
    bool named = false;
};

// A variable that is set but empty still counts as named. Its empty path is then skipped by
// system_store, so setting it to nothing switches that location off, default included.
StoreLocation location_of(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr) return {std::string(value), true};
    return {std::string(fallback), false};
}

// The system trust store as the standard variables or the distribution's
// defaults name it: a bundle file and a directory of certificate files. A
// default location that does not exist is passed over; one the user named
// that cannot be read is a load error.
Result<StorePtr> system_store() {
    const StoreLocation bundle = location_of(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    const StoreLocation directory = location_of(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    std::vector<X509Ptr> certificates;
    std::vector<std::string> errors;
    // Problems are collected rather than returned, so one bad file does not hide the rest of the
    // trust store. A file adds its certificates only if all of them decode.
    const auto load = [&](const std::string& path) {
        auto file = read_file(path);
        if (!file) {
            errors.push_back(fmt::format("{}: {}", path, file.error()));
            return;
        }
        auto found = read_certificates(*file);
        if (!found) {
            errors.push_back(fmt::format("{}: {}", path, found.error()));
            return;
        }
        for (auto& certificate : *found) certificates.push_back(std::move(certificate));
    };
    std::error_code ec;
    if (!bundle.path.empty() && (bundle.named || std::filesystem::exists(bundle.path, ec))) load(bundle.path);
    // The directory variable may list several, separated by colons.
    for (const auto part : std::views::split(std::string_view(directory.path), ':')) {
        const std::string path(part.begin(), part.end());
        // Splitting "/a::/b" yields "/a", an empty part and "/b"; the empty part is skipped. A
        // missing default directory is skipped quietly, while a named one goes on to the iterator,
        // whose failure to open it is recorded below.
        if (path.empty() || (!directory.named && !std::filesystem::is_directory(path, ec))) continue;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
            // A separate error code keeps a failed check on one entry from overwriting ec, which
            // is read after the loop to see whether the directory could be opened.
            std::error_code kind_ec;
            if (entry.is_regular_file(kind_ec)) load(entry.path().string());
        }
        if (ec) errors.push_back(fmt::format("{}: {}", path, ec.message()));
    }
    if (!errors.empty()) {
        std::string list;
        // The debug format quotes and escapes each entry, so control characters in a path cannot
        // break up the warning line.
        for (const auto& error : errors) list += fmt::format("{}{:?}", list.empty() ? "" : ", ", error);
        std::fprintf(stderr, "Warning: some native TLS certificates could not be loaded: [%s]\n", list.c_str());
    }
    // Load errors are fatal only when they leave nothing to trust; otherwise the warning above is
    // enough.
    if (certificates.empty()) {
        return fail(config_error("no native CA certificates could be loaded \u2014 provide ca_cert_path explicitly"));
    }
    StorePtr store(X509_STORE_new());
    if (!store) return fail(config_error(fmt::format("failed to add CA cert: {}", openssl_reason())));
    for (const auto& certificate : certificates) {
        // A certificate the store refuses is left out.
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) ERR_clear_error();
    }
    return store;
}

// The methods passed in negotiate a version, so setting both bounds to TLS 1.3 is what excludes
// older ones. A null result leaves OpenSSL's error queued for the caller's openssl_reason.
CtxPtr tls13_context(const SSL_METHOD* method) {
    CtxPtr context(SSL_CTX_new(method));
    if (!context) return context;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION);
    return context;
}

// Installs chain and key; the TLS library's reason on refusal.
std::expected<void, std::string> install_identity(SSL_CTX* context, const std::vector<X509Ptr>& chain,
                                                  EVP_PKEY* key) {
    ERR_clear_error();
    // The chain must not be empty; both builders check this first. The first certificate is the
    // leaf and has to be installed first, because the chain calls attach to the context's current
    // certificate. With three certificates in the file, index 0 is the leaf and 1 and 2 are sent
    // as its intermediates.
    if (SSL_CTX_use_certificate(context, chain.front().get()) != 1) return std::unexpected(openssl_reason());
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(context, chain[i].get()) != 1) return std::unexpected(openssl_reason());
    }
    if (SSL_CTX_use_PrivateKey(context, key) != 1) return std::unexpected(openssl_reason());
    // Confirms that the key belongs to the leaf, so a mismatched pair is refused at configuration
    // time and not at the first handshake.
    if (SSL_CTX_check_private_key(context) != 1) return std::unexpected(openssl_reason());
    return {};
}

}  // namespace

// Returns the DER encoding of the subject name. Failures of any kind give nullopt without a
// reason.
std::optional<std::vector<std::uint8_t>> first_certificate_subject(const std::string& path) {
    auto file = read_file(path);
    if (!file) return std::nullopt;
    auto certificates = read_certificates(*file);
    if (!certificates || certificates->empty()) return std::nullopt;
    // The name belongs to the certificate, so the certificate list must stay alive until the
    // encoding is done.
    const X509_NAME* subject = X509_get_subject_name(certificates->front().get());
    if (subject == nullptr) return std::nullopt;
    // The first call only measures; the second writes into a buffer of that size through a cursor
    // that it advances.
    const int size = i2d_X509_NAME(subject, nullptr);
    if (size <= 0) return std::nullopt;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (i2d_X509_NAME(subject, &cursor) != size) return std::nullopt;
    return der;
}

// Builds the client's context from a trust store and an optional identity. A given CA file
// replaces the system store; the two are not combined.
Result<std::shared_ptr<const TlsClientConfig>> build_client_tls_config(
    const std::optional<std::string>& ca_cert_path, const std::optional<std::string>& client_cert_path,
    const std::optional<std::string>& client_key_path) {
    StorePtr store;
    if (ca_cert_path) {
        auto certificates = ca_certificates(*ca_cert_path);
        if (!certificates) return fail(certificates.error());
        auto built = store_of(*certificates);
        if (!built) return fail(built.error());
        store = std::move(*built);
    } else {
        auto built = system_store();
        if (!built) return fail(built.error());
        store = std::move(*built);
    }

    CtxPtr context = tls13_context(TLS_client_method());
    if (!context) return fail(config_error(fmt::format("TLS client auth error: {}", openssl_reason())));
    // The context takes over this reference to the store. Without release, the smart pointer would
    // free it a second time.
    SSL_CTX_set_cert_store(context.get(), store.release());
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

    if (client_cert_path && client_key_path) {
        auto cert_file = read_file(*client_cert_path);
        if (!cert_file) return fail(config_error(fmt::format("failed to read client cert: {}", cert_file.error())));
        auto key_file = read_file(*client_key_path);
        if (!key_file) return fail(config_error(fmt::format("failed to read client key: {}", key_file.error())));
        auto chain = read_certificates(*cert_file);
        if (!chain) return fail(config_error(fmt::format("failed to parse client cert: {}", chain.error())));
        if (chain->empty()) return fail(config_error("no client certificates found"));
        auto key = read_private_key(*key_file);
        if (!key) return fail(config_error(fmt::format("failed to parse client key: {}", key.error())));
        warn_if_key_exposed(*client_key_path);
        if (auto installed = install_identity(context.get(), *chain, key->get()); !installed) {
            return fail(config_error(fmt::format("TLS client auth error: {}", installed.error())));
        }
    } else if (client_cert_path || client_key_path) {
        // One path without the other is reported as a mistake; going on would connect without the
        // client certificate the operator meant to present.
        return fail(config_error("sc_client_cert and sc_client_key must both be provided or both omitted"));
    }
    return TlsClientConfig::adopt(context.release());
}

// Builds the server's context. The server's own certificate and key are read and decoded before
// the CA file is looked at, so their errors are reported first. Giving a CA file is what turns on
// client authentication.
Result<std::shared_ptr<const TlsServerConfig>> build_server_tls_config(
    const std::string& cert_path, const std::string& key_path, const std::optional<std::string>& ca_cert_path) {
    auto cert_file = read_file(cert_path);
    if (!cert_file) return fail(config_error(fmt::format("failed to read server cert: {}", cert_file.error())));
    auto key_file = read_file(key_path);
    if (!key_file) return fail(config_error(fmt::format("failed to read server key: {}", key_file.error())));
    auto chain = read_certificates(*cert_file);
    if (!chain) return fail(config_error(fmt::format("failed to parse server cert: {}", chain.error())));
    if (chain->empty()) return fail(config_error("no server certificates found"));
    auto key = read_private_key(*key_file);
    if (!key) return fail(config_error(fmt::format("failed to parse server key: {}", key.error())));
    warn_if_key_exposed(key_path);

    CtxPtr context;
    if (ca_cert_path) {
        auto certificates = ca_certificates(*ca_cert_path);
        if (!certificates) return fail(certificates.error());
        auto store = store_of(*certificates);
        if (!store) return fail(store.error());
        context = tls13_context(TLS_server_method());
        if (!context) return fail(config_error(fmt::format("failed to build client verifier: {}", openssl_reason())));
        SSL_CTX_set_cert_store(context.get(), store->release());
        for (const auto& certificate : *certificates) {
            // Adds the CA's subject name to the list sent to clients, which helps them choose a
            // certificate. This is separate from the store, which does the verifying.
            if (SSL_CTX_add_client_CA(context.get(), certificate.get()) != 1) {
                return fail(config_error(fmt::format("failed to build client verifier: {}", openssl_reason())));
            }
        }
        // SSL_VERIFY_PEER alone would still accept a client that sends no certificate; the second
        // flag makes that a handshake failure.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        context = tls13_context(TLS_server_method());
        if (!context) return fail(config_error(fmt::format("TLS server config error: {}", openssl_reason())));
        // Without a CA file, clients are not asked for a certificate.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    }
    if (auto installed = install_identity(context.get(), *chain, key->get()); !installed) {
        return fail(config_error(fmt::format("TLS server config error: {}", installed.error())));
    }
    return TlsServerConfig::adopt(context.release());
}

}  // namespace bacnet
