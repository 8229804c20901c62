/*
 * Checks the builders that turn PEM files into TLS client and server configurations: which failure
 * is reported for which input, how the system trust store serves when no CA file is given, when a
 * key file's mode draws a warning, and whether the results carry real loopback connections. The
 * tests share one process-wide certificate directory, to which the fixture adds a few unusable
 * files. Failure tests compare message prefixes. Connection tests run the hub as a coroutine on
 * the runtime's executor while the test thread blocks on futures. Trust store tests change
 * environment variables of the whole process and restore them on scope exit.
 */
#include "bacnet/log.hpp"
#include "bacnet/runtime/runtime.hpp"
#include "bacnet/transport/tls_pem.hpp"

#include "sc_tls_test_support.hpp"
#include "transport_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bacnet::tls_pem_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Path = std::optional<std::string>;

// The builder's message, checked to start with `prefix` (the texts after
// "failed: "-like prefixes are the operating system's or the TLS library's).
template <class T>
void expect_config_error(const bacnet::Result<T>& result, const std::string& prefix) {
    // A fatal assertion returns from this helper only, so a table loop goes on with its next row;
    // it also keeps error() from being called on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << "built, expected: " << prefix;
    EXPECT_EQ(result.error().kind(), bacnet::ErrorKind::Encoding);
    const std::string text = result.error().message();
    EXPECT_TRUE(text.starts_with("encoding error: " + prefix)) << text;
}

// Gives each test the shared PKI and three files that hold no usable certificate, each for a
// different reason. They are rewritten with the same contents before every test.
class TlsConfig : public ::testing::Test {
protected:
    void SetUp() override {
        pki_ = bacnet::test::TestPki::get();
        // Skipping in SetUp keeps the test body from running, so the bodies use pki_ without a
        // null check.
        if (pki_ == nullptr) GTEST_SKIP() << "the openssl command is needed to make the test certificates";
        // Well-formed PEM that holds a key but no certificate: a builder gets through the file and
        // then finds nothing to use.
        only_key_ = pki_->path("ca.key");
        // The markers are intact and only the body is bad, so this reaches the parse failure
        // instead of counting as a file without certificates.
        garbage_ = pki_->write("garbage.pem", "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n");
        empty_ = pki_->write("empty.pem", "");
    }
    std::string p(const std::string& name) const { return pki_->path(name); }
    // Not owned: the PKI lives in a static of TestPki::get() until the process exits.
    const bacnet::test::TestPki* pki_ = nullptr;
    std::string only_key_;
    std::string garbage_;
    std::string empty_;
};

TEST_F(TlsConfig, ClientFailuresInTheirOrder) {
    struct Case {
        Path ca, cert, key;
        std::string message;
    };
    const std::string missing = "/nonexistent/varno.pem";
    // Rows with two faults pin the order of the checks. The first has an unreadable CA and a
    // certificate without a key, and the CA is reported; the row with certificate and key both
    // missing reports the certificate. The other rows have one fault each, so the message can come
    // from nowhere else.
    const std::vector<Case> cases = {
        {missing, p("node.pem"), std::nullopt, "failed to read CA cert: No such file or directory"},
        {only_key_, std::nullopt, std::nullopt, "no CA certificates found"},
        {empty_, std::nullopt, std::nullopt, "no CA certificates found"},
        {garbage_, std::nullopt, std::nullopt, "failed to parse CA cert: "},
        {p("ca.pem"), p("node.pem"), std::nullopt,
         "sc_client_cert and sc_client_key must both be provided or both omitted"},
        {p("ca.pem"), std::nullopt, p("node.key"),
         "sc_client_cert and sc_client_key must both be provided or both omitted"},
        {p("ca.pem"), missing, missing, "failed to read client cert: "},
        {p("ca.pem"), p("node.pem"), missing, "failed to read client key: "},
        {p("ca.pem"), p("node.key"), p("node.key"), "no client certificates found"},
        {p("ca.pem"), empty_, p("node.key"), "no client certificates found"},
        {p("ca.pem"), p("node.pem"), empty_, "failed to parse client key: no private key found"},
        {p("ca.pem"), garbage_, p("node.key"), "failed to parse client cert: "},
        {p("ca.pem"), p("node.pem"), p("node.pem"), "failed to parse client key: no private key found"},
        // A PKCS#1 RSA key is read, but it is not the certificate's key.
        {p("ca.pem"), p("node.pem"), p("rsa-pkcs1.key"), "TLS client auth error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_config_error(build_client_tls_config(c.ca, c.cert, c.key), c.message);
    }
    // The same files in a proper combination build, with a client certificate and key or with
    // neither, so the refusals above come from the rows' inputs.
    EXPECT_TRUE(build_client_tls_config(p("ca.pem"), p("node.pem"), p("node.key")).has_value());
    EXPECT_TRUE(build_client_tls_config(p("ca.pem"), std::nullopt, std::nullopt).has_value());
}

TEST_F(TlsConfig, ServerFailuresInTheirOrder) {
    struct Case {
        std::string cert, key;
        Path ca;
        std::string message;
    };
    const std::string missing = "/nonexistent/varno.pem";
    // With both files missing, the certificate is the one reported. hub.pem with node.key are each
    // readable alone and fail only when put together. Rows with a CA use a matching certificate
    // and key, which leaves the CA as the only fault.
    const std::vector<Case> cases = {
        {missing, missing, std::nullopt, "failed to read server cert: No such file or directory"},
        {p("hub.pem"), missing, std::nullopt, "failed to read server key: "},
        {garbage_, p("hub.key"), std::nullopt, "failed to parse server cert: "},
        {only_key_, p("hub.key"), std::nullopt, "no server certificates found"},
        {empty_, p("hub.key"), std::nullopt, "no server certificates found"},
        {p("hub.pem"), empty_, std::nullopt, "failed to parse server key: no private key found"},
        {p("hub.pem"), p("hub.pem"), std::nullopt, "failed to parse server key: "},
        {p("hub.pem"), p("node.key"), std::nullopt, "TLS server config error: "},
        {p("hub.pem"), p("hub.key"), missing, "failed to read CA cert: "},
        {p("hub.pem"), p("hub.key"), only_key_, "no CA certificates found"},
        {p("hub.pem"), p("hub.key"), empty_, "no CA certificates found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_config_error(build_server_tls_config(c.cert, c.key, c.ca), c.message);
    }
    // PKCS#8 and SEC1 forms of the same key.
    EXPECT_TRUE(build_server_tls_config(p("hub.pem"), p("hub.key"), std::nullopt).has_value());
    EXPECT_TRUE(build_server_tls_config(p("hub.pem"), p("hub-sec1.key"), p("ca.pem")).has_value());
}

// Points the system trust store at a directory for one test.
class TrustStoreOverride {
public:
    // Both variables are replaced, so neither the machine's bundle nor its certificate directory
    // can affect the outcome.
    TrustStoreOverride(const std::string& file, const std::string& dir) {
        save("SSL_CERT_FILE", file);
        save("SSL_CERT_DIR", dir);
    }
    ~TrustStoreOverride() {
        for (const auto& [name, value] : saved_) {
            // A variable that was unset before is removed again, since an empty value is not the
            // same as no value.
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void save(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        saved_.emplace_back(name, old ? Path(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, Path>> saved_;
};

// Three stages share one directory that fills up on the way: empty, then a good CA, then a broken
// file beside it. Their order matters, and the directory must hold no certificates at the start.
TEST_F(TlsConfig, SystemTrustStoreEmptyOrPartlyBroken) {
    const std::filesystem::path store = pki_->dir() / "store";
    std::filesystem::create_directories(store);
    // Never created, so naming it as the bundle yields a load error in the first and last stages.
    const std::string missing_bundle = (store / "none.pem").string();
    {
        // A bundle the variable names but that is not there is a load error.
        TrustStoreOverride empty(missing_bundle, store.string());
        ::testing::internal::CaptureStderr();
        expect_config_error(build_client_tls_config(std::nullopt, std::nullopt, std::nullopt),
                            "no native CA certificates could be loaded \u2014 provide ca_cert_path explicitly");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with("Warning: some native TLS certificates could not be loaded: [")) << err;
        EXPECT_NE(err.find(missing_bundle + ": No such file or directory"), std::string::npos) << err;
    }
    std::filesystem::copy_file(p("ca.pem"), store / "ca.pem");
    {
        // The same CA is now found through both the bundle and the directory; the duplicate must
        // neither fail nor warn.
        TrustStoreOverride whole(p("ca.pem"), store.string());
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(build_client_tls_config(std::nullopt, std::nullopt, std::nullopt).has_value());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    std::filesystem::copy_file(garbage_, store / "broken.pem");
    {
        // One good certificate in the directory is enough to build, while the missing bundle and
        // broken.pem are both named in the warning.
        TrustStoreOverride partial(missing_bundle, store.string());
        ::testing::internal::CaptureStderr();
        const auto config = build_client_tls_config(std::nullopt, std::nullopt, std::nullopt);
        // Ends the capture before the fatal assertion below, which would otherwise return with
        // stderr still redirected.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(config.has_value()) << config.error().message();
        EXPECT_TRUE(err.starts_with("Warning: some native TLS certificates could not be loaded: [")) << err;
        EXPECT_NE(err.find("broken.pem"), std::string::npos);
        EXPECT_NE(err.find("none.pem"), std::string::npos);
        EXPECT_TRUE(err.ends_with("]\n"));
    }
}

// Collects log events as text while it exists, attached on construction and detached on
// destruction.
class KeyWarnings final : public bacnet::log::Sink {
public:
    KeyWarnings() { test::SinkGate::instance().attach(this); }
    ~KeyWarnings() override { test::SinkGate::instance().detach(this); }
    bool enabled(bacnet::log::Level, std::string_view) const noexcept override { return true; }
    // Flattens an event to its message followed by " name=value" for each field, so a field mode
    // with value 644 becomes " mode=644". The lock allows events from other threads.
    void write(const bacnet::log::Event& event) noexcept override {
        std::lock_guard lock(mutex);
        std::string line(event.message);
        for (const auto& f : event.fields) line += " " + std::string(f.name) + "=" + f.value;
        lines.push_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(TlsConfig, KeyReadableByOthersIsAcceptedWithAWarning) {
    const std::string key = pki_->write("exposed.key", "");
    // write() above already created the file to obtain its path, so the copy needs
    // overwrite_existing or it would throw.
    std::filesystem::copy_file(p("node.key"), key, std::filesystem::copy_options::overwrite_existing);
    ::chmod(key.c_str(), 0644);
    KeyWarnings sink;
    EXPECT_TRUE(build_client_tls_config(p("ca.pem"), p("node.pem"), key).has_value());
    ::chmod(key.c_str(), 0600);
    EXPECT_TRUE(build_client_tls_config(p("ca.pem"), p("node.pem"), key).has_value());
    // Declared after the sink and so released before the sink's destructor detaches it.
    std::lock_guard lock(sink.mutex);
    // Two builds but one line: mode 0644 warned and 0600 stayed silent. The sink accepts every
    // level, so any other event would break this count too.
    ASSERT_EQ(sink.lines.size(), 1U);
    EXPECT_NE(sink.lines[0].find("TLS private key file is readable by other users"), std::string::npos);
    EXPECT_NE(sink.lines[0].find("mode=644"), std::string::npos);
    // The warning must not carry the key's own text.
    EXPECT_EQ(sink.lines[0].find("PRIVATE KEY"), std::string::npos);
}

// Runs a coroutine on the runtime's executor and blocks the calling thread for its result; an
// exception thrown inside comes out of get().
template <class T>
T run(asio::awaitable<T> op) {
    auto future = asio::co_spawn(bacnet::runtime::executor(), std::move(op), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "did not finish in 10 s";
        // A coroutine that is still running may refer to locals of the test, so the process ends
        // here instead of unwinding them.
        std::abort();
    }
    return future.get();
}

// The built configurations carry a node and a hub through TLS 1.3 and the
// upgrade; with a CA file the hub insists on the node's certificate.
TEST_F(TlsConfig, BuiltConfigurationsConnectNodeAndHub) {
    const auto hub_config = build_server_tls_config(p("hub.pem"), p("hub.key"), p("ca.pem"));
    ASSERT_TRUE(hub_config.has_value()) << hub_config.error().message();
    struct Case {
        Path cert, key;
        bool connects;
    };
    for (const Case& c : {Case{p("node.pem"), p("node.key"), true}, Case{std::nullopt, std::nullopt, false}}) {
        SCOPED_TRACE(c.connects ? "with node certificate" : "without node certificate");
        const auto node_config = build_client_tls_config(p("ca.pem"), c.cert, c.key);
        ASSERT_TRUE(node_config.has_value());
        // Port 0 lets the system pick a free port, read back for the URL. The acceptor listens
        // once constructed, so the node may dial before the hub coroutine reaches its accept.
        tcp::acceptor acceptor(bacnet::runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::string url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
        // The lambda captures nothing, because the closure is gone while the coroutine still runs.
        // The configuration is copied into the coroutine's frame; the acceptor is a reference and
        // must outlive it.
        auto hub_side = asio::co_spawn(
            bacnet::runtime::executor(),
            [](tcp::acceptor& a, std::shared_ptr<const bacnet::TlsServerConfig> config) -> asio::awaitable<bool> {
                auto socket = co_await a.async_accept(asio::use_awaitable);
                auto ws = co_await bacnet::TlsWebSocket::accept(std::move(socket), config, {});
                if (!ws) co_return false;
                auto got = co_await (*ws)->recv();
                // Three bytes is what the node sends below, so true means that data got through as
                // well as the handshake.
                co_return got.has_value() && got->size() == 3;
            }(acceptor, *hub_config),
            asio::use_future);
        const bool node_sent = run([](std::string u, std::shared_ptr<const bacnet::TlsClientConfig> config)
                                       -> asio::awaitable<bool> {
            auto ws = co_await bacnet::TlsWebSocket::connect(u, config, 5000);
            if (!ws) co_return false;
            const std::vector<std::uint8_t> three(3, 7);
            // A refused node certificate surfaces at the upgrade, the node's
            // first read after its TLS 1.3 handshake.
            co_return (co_await (*ws)->send(three)).has_value();
        }(url, *node_config));
        // Waits for the hub before the acceptor it refers to goes out of scope.
        ASSERT_EQ(hub_side.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(hub_side.get(), c.connects);
        EXPECT_EQ(node_sent, c.connects);
    }
}

// A node checks the hub certificate's name against the URL's host whether
// its roots come from a CA file or from the system trust store.
TEST_F(TlsConfig, HubNameIsCheckedWhateverTheRoots) {
    const std::filesystem::path empty_dir = pki_->dir() / "no-certs";
    std::filesystem::create_directories(empty_dir);
    // The bundle is the test CA and the directory is empty, so the system store trusts that CA
    // alone.
    TrustStoreOverride system(p("ca.pem"), empty_dir.string());
    struct Case {
        std::string name;
        Path ca;
        std::string hub_cert, hub_key;  // "elsewhere" names only elsewhere.example
        bool connects;
    };
    // Both hub certificates come from the same CA, so within each pair of rows only the name
    // differs. The URL's host is localhost, which hub.pem lists and elsewhere.pem does not.
    const std::vector<Case> cases = {
        {"CA file, right name", p("ca.pem"), "hub.pem", "hub.key", true},
        {"CA file, other name", p("ca.pem"), "elsewhere.pem", "elsewhere.key", false},
        {"system store, right name", std::nullopt, "hub.pem", "hub.key", true},
        {"system store, other name", std::nullopt, "elsewhere.pem", "elsewhere.key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hub_config = build_server_tls_config(p(c.hub_cert), p(c.hub_key), std::nullopt);
        const auto node_config = build_client_tls_config(c.ca, std::nullopt, std::nullopt);
        ASSERT_TRUE(hub_config.has_value() && node_config.has_value());
        tcp::acceptor acceptor(bacnet::runtime::executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The hub's own result is dropped, since the verdict is taken from the node's side.
        auto hub_side = asio::co_spawn(
            bacnet::runtime::executor(),
            [](tcp::acceptor& a, std::shared_ptr<const bacnet::TlsServerConfig> config) -> asio::awaitable<void> {
                auto socket = co_await a.async_accept(asio::use_awaitable);
                (void)co_await bacnet::TlsWebSocket::accept(std::move(socket), config, {});
            }(acceptor, *hub_config),
            asio::use_future);
        const std::string url = "wss://localhost:" + std::to_string(acceptor.local_endpoint().port());
        const auto dialled = run(bacnet::TlsWebSocket::connect(url, *node_config, 5000));
        ASSERT_EQ(hub_side.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(dialled.has_value(), c.connects) << (dialled ? "connected" : dialled.error().message());
        if (!c.connects && !dialled) {
            // Ties the refusal to the name; a timeout or an untrusted issuer would also fail to
            // connect.
            EXPECT_NE(dialled.error().message().find("hostname mismatch"), std::string::npos)
                << dialled.error().message();
        }
    }
}

// What identifies a node's device stays when its certificate is renewed.
TEST_F(TlsConfig, ARenewedCertificateKeepsItsSubject) {
    const auto subject = bacnet::first_certificate_subject(p("node.pem"));
    // Without this, two files that both gave no subject would compare equal below.
    ASSERT_TRUE(subject);
    // Both certificates were requested with the subject CN=node, the hub's with CN=hub.
    EXPECT_EQ(bacnet::first_certificate_subject(p("node-renewed.pem")), subject);
    EXPECT_NE(bacnet::first_certificate_subject(p("hub.pem")), subject);
    // An empty file and an absent one both give no subject.
    EXPECT_EQ(bacnet::first_certificate_subject(empty_), std::nullopt);
    EXPECT_EQ(bacnet::first_certificate_subject(p("missing.pem")), std::nullopt);
    // The files themselves differ: another key, serial number and validity.
    const auto read = [](const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // Shows that the equal subjects came from two different certificates and not from the same
    // file twice.
    EXPECT_NE(read(p("node-renewed.pem")), read(p("node.pem")));
}

}  // namespace
}  // namespace bacnet::tls_pem_test
