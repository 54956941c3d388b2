// tls_context_test.cpp: TLS without a key database, end to end. Handles
// that carry LDAP_OPT_X_TLS_* settings reach throwaway slapd servers of the
// test PKI over ldaps:// and StartTLS, with the toolkit libvelk5ssl.so: trust
// from a CA file, a hashed CA directory or the system store (a private copy
// named by SSL_CERT_FILE and SSL_CERT_DIR, never the machine's), the
// certificate checks against good, untrusted, expired and wrong-host server
// certificates, a client certificate with an encrypted key for SASL EXTERNAL,
// CRL checks against a revoked server certificate, and the contexts' life: shared between handles, rebuilt on NEWCTX, and
// rebuilt when a watched file changes. This process never initialises SSL
// with a key database.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ldap-int.h"
#include "ldap.h"
#include "slapd_server.h"
#include "trace_capture.h"

namespace {

namespace fs = std::filesystem;
using qorldap_test::SlapdOptions;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;
using qorldap_test::TraceCapture;

std::string pki_file(const char *name) { return test_pki().file(name); }

// A directory of the test's own, removed at exit.
const std::string &scratch() {
    static struct Dir {
        std::string path;
        Dir() {
            char name[] = "/tmp/qorldap-tlsctx-XXXXXX";
            if (mkdtemp(name) != nullptr) path = name;
        }
        ~Dir() {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

std::string scratch_file(const std::string &name) { return scratch() + "/" + name; }

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The system trust store of this process: a private file and directory,
// empty until a test puts the test CA in. Contexts without a CA file or
// directory read it, never the machine's store.
void use_private_store(bool with_test_ca) {
    std::string file = scratch_file("system-store.pem");
    std::string dir = scratch_file("system-store.d");
    fs::create_directories(dir);
    write_file(file, with_test_ca ? read_file(pki_file("ca.pem")) : "");
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
}

SlapdOptions tls_options(const std::string &cert = "good") {
    SlapdOptions o;
    o.tls = true;
    o.log_operations = true;
    o.server_cert = cert;
    return o;
}

// The servers of this process, one per name, started on first use.
SlapdServer &server(const std::string &name, const SlapdOptions &options) {
    static std::map<std::string, std::unique_ptr<SlapdServer>> servers;
    auto &slot = servers[name];
    if (!slot) slot = std::make_unique<SlapdServer>(options);
    return *slot;
}

SlapdServer &cert_server(const std::string &cert) { return server(cert, tls_options(cert)); }

SlapdServer &sasl_server() {
    SlapdOptions o = tls_options();
    o.sasl = true;
    return server("sasl", o);
}

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

std::string ldaps_url(const SlapdServer &s, const char *host = "127.0.0.1") {
    return std::string("ldaps://") + host + ":" + std::to_string(s.tls_port());
}

std::string ldap_url(const SlapdServer &s) { return "ldap://127.0.0.1:" + std::to_string(s.port()); }

Handle open_handle(const std::string &url) {
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
    struct timeval limit = {20, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
    return Handle(ld);
}

void set_int(LDAP *ld, int option, int value) { ASSERT_EQ(ldap_set_option(ld, option, &value), LDAP_SUCCESS); }
void set_text(LDAP *ld, int option, const std::string &value) {
    ASSERT_EQ(ldap_set_option(ld, option, value.c_str()), LDAP_SUCCESS);
}

// What a who-am-I gave: its result, the identity and the handle's message.
struct Outcome {
    int rc;
    std::string identity;
    std::string message;
};

Outcome who_am_i(LDAP *ld) {
    berval *authzid = nullptr;
    Outcome o{};
    o.rc = ldap_whoami_s(ld, &authzid, nullptr, nullptr);
    if (authzid != nullptr) o.identity.assign(authzid->bv_val, authzid->bv_len);
    ber_bvfree(authzid);
    char *text = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_SUCCESS && text != nullptr) o.message = text;
    ldap_memfree(text);
    return o;
}

std::string text_option(LDAP *ld, int option) {
    char *text = nullptr;
    EXPECT_EQ(ldap_get_option(ld, option, &text), LDAP_SUCCESS);
    std::string out = text != nullptr ? text : "";
    ldap_memfree(text);
    return out;
}

// How many contexts were built while the capture ran.
size_t contexts_built(const TraceCapture &trace) {
    size_t n = 0;
    for (const std::string &t : trace.texts()) {
        if (t.rfind("TLS context ", 0) == 0 && t.size() > 7 && t.compare(t.size() - 7, 7, " built\n") == 0) n++;
    }
    return n;
}

// A copy of the test CA in a directory of its own under its subject hash.
std::string hashed_ca_dir() {
    std::string dir = scratch_file("ca.d");
    if (fs::exists(dir)) return dir;
    fs::create_directories(dir);
    FILE *f = std::fopen(pki_file("ca.pem").c_str(), "r");
    if (f == nullptr) return dir;
    X509 *ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (ca == nullptr) return dir;
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    fs::copy_file(pki_file("ca.pem"), dir + "/" + name);
    return dir;
}

// A CRL of the test CA, valid for a day, that revokes the certificate in
// the PEM file revoked (none when empty).
std::string crl_of_test_ca(const std::string &name, const std::string &revoked) {
    std::string path = scratch_file(name);
    auto read_pem = [](const std::string &file, auto reader) {
        FILE *f = std::fopen(file.c_str(), "r");
        auto *v = f != nullptr ? reader(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) std::fclose(f);
        return v;
    };
    X509 *ca = read_pem(pki_file("ca.pem"), PEM_read_X509);
    EVP_PKEY *key = read_pem(pki_file("ca.key"), PEM_read_PrivateKey);
    X509 *gone = revoked.empty() ? nullptr : read_pem(revoked, PEM_read_X509);
    X509_CRL *crl = X509_CRL_new();
    ASN1_TIME *now = ASN1_TIME_set(nullptr, std::time(nullptr) - 60);
    ASN1_TIME *next = ASN1_TIME_set(nullptr, std::time(nullptr) + 86400);
    bool ok = ca != nullptr && key != nullptr && crl != nullptr && now != nullptr && next != nullptr &&
              X509_CRL_set_version(crl, 1) == 1 && X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca)) == 1 &&
              X509_CRL_set1_lastUpdate(crl, now) == 1 && X509_CRL_set1_nextUpdate(crl, next) == 1;
    if (ok && gone != nullptr) {
        X509_REVOKED *entry = X509_REVOKED_new();
        ok = entry != nullptr && X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(gone)) == 1 &&
             X509_REVOKED_set_revocationDate(entry, now) == 1 && X509_CRL_add0_revoked(crl, entry) == 1;
        if (!ok) X509_REVOKED_free(entry);
    }
    ok = ok && X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, key, EVP_sha256()) > 0;
    FILE *out = ok ? std::fopen(path.c_str(), "w") : nullptr;
    if (out != nullptr) {
        PEM_write_X509_CRL(out, crl);
        std::fclose(out);
    }
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    X509_free(gone);
    X509_free(ca);
    EVP_PKEY_free(key);
    return path;
}

constexpr char kKeyPassword[] = "key-secret";

// The test client key, encrypted with kKeyPassword.
std::string encrypted_client_key() {
    std::string path = scratch_file("client-encrypted.key");
    if (fs::exists(path)) return path;
    FILE *in = std::fopen(pki_file("client.key").c_str(), "r");
    if (in == nullptr) return path;
    EVP_PKEY *key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    FILE *out = std::fopen(path.c_str(), "w");
    if (key != nullptr && out != nullptr) {
        PEM_write_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char *>(kKeyPassword));
    }
    if (out != nullptr) std::fclose(out);
    EVP_PKEY_free(key);
    return path;
}

// The toolkit by its full path where the sanitizers hide the client
// library's run path.
void name_the_toolkit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static char path[] = VELK5SSL_PATH;
    velkLibrary = path;
#endif
}

class TlsContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        ASSERT_FALSE(scratch().empty());
        name_the_toolkit();
        use_private_store(false);
        // Contexts of earlier tests, maybe built on another store, are not
        // taken again.
        int zero = 0;
        ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &zero), LDAP_SUCCESS);
    }

    static void require(const SlapdServer &s) { ASSERT_TRUE(s.running()) << s.error(); }
};

// ldaps:// and StartTLS trust the test CA from each source the settings
// can name; without it the same server is refused.
TEST_F(TlsContextTest, TrustComesFromTheCaFileTheCaDirectoryOrTheSystemStore) {
    SlapdServer &s = cert_server("good");
    require(s);
    struct Case {
        const char *name;
        int option;  // 0: none, the system store
        std::string value;
        bool store_has_ca;
    };
    const Case cases[] = {
        {"CA file", LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"), false},
        {"CA directory", LDAP_OPT_X_TLS_CACERTDIR, hashed_ca_dir(), false},
        {"system store", 0, "", true},
        {"system store without the CA", 0, "", false},
        {"another CA file", LDAP_OPT_X_TLS_CACERTFILE, pki_file("other-ca.pem"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        use_private_store(c.store_has_ca);
        int zero = 0;
        ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &zero), LDAP_SUCCESS);
        bool trusted = c.option != 0 ? c.value.find("other-ca") == std::string::npos : c.store_has_ca;
        for (bool start_tls : {false, true}) {
            SCOPED_TRACE(start_tls ? "StartTLS" : "ldaps://");
            Handle ld = open_handle(start_tls ? ldap_url(s) : ldaps_url(s));
            if (c.option != 0) set_text(ld.get(), c.option, c.value);
            int rc = LDAP_SUCCESS;
            Outcome o{};
            if (start_tls) {
                rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
                o.message = text_option(ld.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE);
                o.rc = rc;
                EXPECT_EQ(ldap_get_exterror(ld.get()) != 0, !trusted);
            }
            if (rc == LDAP_SUCCESS) o = who_am_i(ld.get());
            if (trusted) {
                EXPECT_EQ(rc, LDAP_SUCCESS);
                EXPECT_EQ(o.rc, LDAP_SUCCESS) << o.message;
                EXPECT_EQ(ldap_tls_inplace(ld.get()), 1);
                EXPECT_FALSE(text_option(ld.get(), LDAP_OPT_X_TLS_VERSION).empty());
                EXPECT_FALSE(text_option(ld.get(), LDAP_OPT_X_TLS_CIPHER).empty());
                berval cert{0, nullptr};
                ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_TLS_PEERCERT, &cert), LDAP_SUCCESS);
                ASSERT_GT(cert.bv_len, 100u);
                EXPECT_EQ(static_cast<unsigned char>(cert.bv_val[0]), 0x30) << "a DER SEQUENCE";
                ldap_memfree(cert.bv_val);
            } else {
                EXPECT_EQ(o.rc, LDAP_SSL_CONNECT_FAILED);
                EXPECT_NE(o.message.find("unknown CA"), std::string::npos) << o.message;
                EXPECT_EQ(ldap_tls_inplace(ld.get()), 0);
            }
        }
    }
    use_private_store(false);
}

// LDAP_OPT_X_TLS_REQUIRE_CERT against servers whose certificates fail in
// different ways, by address and by name, with the cause in words.
TEST_F(TlsContextTest, RequireCertDecidesWhichServersAreAccepted) {
    struct Case {
        const char *cert;
        const char *host;
        int require;
        const char *refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {"good", "127.0.0.1", LDAP_OPT_X_TLS_DEMAND, nullptr},
        {"good", "localhost", LDAP_OPT_X_TLS_HARD, nullptr},
        {"good", "127.0.0.1", LDAP_OPT_X_TLS_TRY, nullptr},
        {"other-ca", "127.0.0.1", LDAP_OPT_X_TLS_DEMAND, "unknown CA"},
        {"other-ca", "127.0.0.1", LDAP_OPT_X_TLS_TRY, "unknown CA"},
        {"other-ca", "127.0.0.1", LDAP_OPT_X_TLS_ALLOW, nullptr},
        {"other-ca", "127.0.0.1", LDAP_OPT_X_TLS_NEVER, nullptr},
        {"self-signed", "127.0.0.1", LDAP_OPT_X_TLS_DEMAND, "unknown CA"},
        {"wrong-host", "127.0.0.1", LDAP_OPT_X_TLS_DEMAND, "wrong host"},
        {"wrong-host", "localhost", LDAP_OPT_X_TLS_HARD, "wrong host"},
        {"wrong-host", "localhost", LDAP_OPT_X_TLS_ALLOW, nullptr},
        {"expired", "127.0.0.1", LDAP_OPT_X_TLS_DEMAND, "expired"},
        {"expired", "127.0.0.1", LDAP_OPT_X_TLS_NEVER, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " by " + c.host + ", require " + std::to_string(c.require));
        SlapdServer &s = cert_server(c.cert);
        require(s);
        Handle ld = open_handle(ldaps_url(s, c.host));
        set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"));
        set_int(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, c.require);
        Outcome o = who_am_i(ld.get());
        if (c.refusal == nullptr) {
            EXPECT_EQ(o.rc, LDAP_SUCCESS) << o.message;
        } else {
            EXPECT_EQ(o.rc, LDAP_SSL_CONNECT_FAILED);
            EXPECT_NE(o.message.find(c.refusal), std::string::npos) << o.message;
        }
    }
}

// A setting changed on a handle holds from its next connection on; the
// connection open meanwhile goes on as it was.
TEST_F(TlsContextTest, SettingsOfAHandleApplyToItsNextConnection) {
    SlapdServer &s = cert_server("good");
    require(s);
    Handle ld = open_handle(ldaps_url(s));
    set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("other-ca.pem"));
    EXPECT_EQ(who_am_i(ld.get()).rc, LDAP_SSL_CONNECT_FAILED);
    set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"));
    EXPECT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS);
    set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("other-ca.pem"));
    EXPECT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS) << "the open connection is not disturbed";

    // LDAP_OPT_X_TLS_HARD secures an ldap:// connection as ldaps://.
    Handle hard = open_handle("ldap://127.0.0.1:" + std::to_string(s.tls_port()));
    set_text(hard.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"));
    set_int(hard.get(), LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_HARD);
    EXPECT_EQ(who_am_i(hard.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(ldap_tls_inplace(hard.get()), 1);
}

// Handles with equal settings share one context; NEWCTX on a handle or on
// the process makes later connections build a new one.
TEST_F(TlsContextTest, EqualSettingsShareAContextUntilNewctx) {
    SlapdServer &s = cert_server("good");
    require(s);
    TraceCapture trace(LDAP_DEBUG_TRACE);
    auto handle = [&] {
        Handle ld = open_handle(ldaps_url(s));
        set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"));
        return ld;
    };
    Handle a = handle(), b = handle();
    EXPECT_EQ(who_am_i(a.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(who_am_i(b.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(contexts_built(trace), 1u) << "two handles, one context";

    // Another setting, another context.
    Handle c = handle();
    set_int(c.get(), LDAP_OPT_X_TLS_PROTOCOL_MIN, LDAP_OPT_X_TLS_PROTOCOL_TLS1_2);
    EXPECT_EQ(who_am_i(c.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(contexts_built(trace), 2u);

    // NEWCTX on a handle: its next connection reads the files again, and
    // so do handles that come later with the same settings.
    int zero = 0;
    ASSERT_EQ(ldap_set_option(a.get(), LDAP_OPT_X_TLS_NEWCTX, &zero), LDAP_SUCCESS);
    EXPECT_EQ(who_am_i(a.get()).rc, LDAP_SUCCESS) << "the open connection stays";
    EXPECT_EQ(contexts_built(trace), 2u);
    ldap_close_connection(a.get());
    EXPECT_EQ(who_am_i(a.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(contexts_built(trace), 3u);
    Handle d = handle();
    EXPECT_EQ(who_am_i(d.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(contexts_built(trace), 3u) << "the new context is shared";

    // NEWCTX on no handle: every later connection gets a new context.
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &zero), LDAP_SUCCESS);
    ldap_close_connection(b.get());
    EXPECT_EQ(who_am_i(b.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(contexts_built(trace), 4u);
    EXPECT_EQ(who_am_i(d.get()).rc, LDAP_SUCCESS) << "connections in the old contexts go on";
}

// A program that opens one handle at a time, connects and unbinds, reads
// its files once: the contexts used last stay open after their last handle
// goes, until NEWCTX.
TEST_F(TlsContextTest, OneHandleAtATimeReadsTheFilesOnce) {
    SlapdServer &s = cert_server("good");
    require(s);
    TraceCapture trace(LDAP_DEBUG_TRACE);
    for (int i = 0; i < 3; i++) {
        Handle ld = open_handle(ldaps_url(s));
        set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"));
        EXPECT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS);
    }
    EXPECT_EQ(contexts_built(trace), 1u);
    int zero = 0;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &zero), LDAP_SUCCESS);
    Handle ld = open_handle(ldaps_url(s));
    set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"));
    EXPECT_EQ(who_am_i(ld.get()).rc, LDAP_SUCCESS);
    EXPECT_EQ(contexts_built(trace), 2u) << "NEWCTX reads them again";
}

// With AUTO_RELOAD a CA file replaced while the program runs is read again
// for the next connection; a connection open in the old context is not
// disturbed.
TEST_F(TlsContextTest, AutoReloadReadsAReplacedCaFile) {
    SlapdServer &other = cert_server("other-ca");
    SlapdServer &good = cert_server("good");
    require(other);
    require(good);
    std::string ca = scratch_file("reloaded-ca.pem");
    write_file(ca, read_file(pki_file("other-ca.pem")));
    auto handle = [&](const SlapdServer &s) {
        Handle ld = open_handle(ldaps_url(s));
        set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, ca);
        set_int(ld.get(), LDAP_OPT_X_TLS_AUTO_RELOAD, 1);
        return ld;
    };
    Handle old_connection = handle(other);
    ASSERT_EQ(who_am_i(old_connection.get()).rc, LDAP_SUCCESS);
    Handle before = handle(good);
    EXPECT_EQ(who_am_i(before.get()).rc, LDAP_SSL_CONNECT_FAILED);

    // Replaced by a new file under the same name, as tools do.
    write_file(ca + ".new", read_file(pki_file("ca.pem")));
    fs::rename(ca + ".new", ca);
    // The files are looked at no more than once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Handle after = handle(good);
    EXPECT_EQ(who_am_i(after.get()).rc, LDAP_SUCCESS) << "the new CA is trusted";
    EXPECT_EQ(who_am_i(old_connection.get()).rc, LDAP_SUCCESS) << "the old connection goes on";
    Handle again = handle(other);
    EXPECT_EQ(who_am_i(again.get()).rc, LDAP_SSL_CONNECT_FAILED) << "the old CA is no longer trusted";

    // Without AUTO_RELOAD the context stays as it was built.
    write_file(ca + ".new", read_file(pki_file("other-ca.pem")));
    fs::rename(ca + ".new", ca);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Handle fixed = handle(good);
    set_int(fixed.get(), LDAP_OPT_X_TLS_AUTO_RELOAD, 0);
    EXPECT_EQ(who_am_i(fixed.get()).rc, LDAP_SUCCESS);
}

// LDAP_OPT_X_TLS_CRLCHECK against the CRLs of LDAP_OPT_X_TLS_CRLFILE: a
// revoked server certificate is refused with the cause named, one the CRL
// does not list is accepted, and without a CRL of its issuer the check
// cannot be made.
TEST_F(TlsContextTest, CrlCheckRefusesARevokedServer) {
    SlapdServer &s = cert_server("good");
    require(s);
    std::string revoking = crl_of_test_ca("revoking.crl", pki_file("server-good.pem"));
    std::string empty = crl_of_test_ca("empty.crl", "");
    struct Case {
        const char *name;
        int check;
        std::string crl;
        const char *refusal;
    };
    const Case cases[] = {
        {"revoked", LDAP_OPT_X_TLS_CRL_PEER, revoking, "revoked"},
        {"revoked, the whole chain", LDAP_OPT_X_TLS_CRL_ALL, revoking, "revoked"},
        {"not listed", LDAP_OPT_X_TLS_CRL_PEER, empty, nullptr},
        {"no check", LDAP_OPT_X_TLS_CRL_NONE, revoking, nullptr},
        {"no CRL", LDAP_OPT_X_TLS_CRL_PEER, "", "CRL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle ld = open_handle(ldaps_url(s));
        set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"));
        set_int(ld.get(), LDAP_OPT_X_TLS_CRLCHECK, c.check);
        if (!c.crl.empty()) set_text(ld.get(), LDAP_OPT_X_TLS_CRLFILE, c.crl);
        Outcome o = who_am_i(ld.get());
        if (c.refusal == nullptr) {
            EXPECT_EQ(o.rc, LDAP_SUCCESS) << o.message;
        } else {
            EXPECT_EQ(o.rc, LDAP_SSL_CONNECT_FAILED);
            EXPECT_NE(o.message.find(c.refusal), std::string::npos) << o.message;
        }
    }
}

// A client certificate with its encrypted key: the password from a file
// or from the application's callback, and SASL EXTERNAL binds as the
// certificate's user. A wrong password or a file that is not PEM is named.
TEST_F(TlsContextTest, ClientCertificateWithEncryptedKeyBindsWithExternal) {
    SlapdServer &s = sasl_server();
    require(s);
    std::string right = scratch_file("right.pw"), wrong = scratch_file("wrong.pw");
    write_file(right, std::string(kKeyPassword) + "\n");
    write_file(wrong, "not-the-password\n");
    auto handle = [&] {
        Handle ld = open_handle(ldaps_url(s));
        set_text(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, pki_file("ca.pem"));
        set_text(ld.get(), LDAP_OPT_X_TLS_CERTFILE, pki_file("client.pem"));
        set_text(ld.get(), LDAP_OPT_X_TLS_KEYFILE, encrypted_client_key());
        return ld;
    };
    std::string bob = std::string("dn:") + SlapdServer::bob().dn;
    {
        Handle ld = handle();
        set_text(ld.get(), LDAP_OPT_X_TLS_KEYPASSWORD_FILE, right);
        ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, 0, nullptr, nullptr),
                  LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(ld.get()).identity, bob);
    }
    {
        Handle ld = handle();
        LDAPTLSPasswordCallback cb{[](char *buffer, int size, void *) {
                                       int n = static_cast<int>(std::strlen(kKeyPassword));
                                       if (n > size) return -1;
                                       std::memcpy(buffer, kKeyPassword, static_cast<size_t>(n));
                                       return n;
                                   },
                                   nullptr};
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_TLS_KEYPASSWORD_CB, &cb), LDAP_SUCCESS);
        ASSERT_EQ(ldap_sasl_interactive_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, 0, nullptr, nullptr),
                  LDAP_SUCCESS);
        EXPECT_EQ(who_am_i(ld.get()).identity, bob);
    }
    struct Failure {
        const char *name;
        int option;
        std::string value;
        const char *cause;
    };
    const Failure failures[] = {
        {"wrong key password", LDAP_OPT_X_TLS_KEYPASSWORD_FILE, wrong, "wrong key password"},
        {"CA file not PEM", LDAP_OPT_X_TLS_CACERTFILE, right, "bad PEM file"},
        {"missing certificate file", LDAP_OPT_X_TLS_CERTFILE, scratch_file("none.pem"), "bad PEM file"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        Handle ld = handle();
        if (f.option != LDAP_OPT_X_TLS_KEYPASSWORD_FILE) set_text(ld.get(), LDAP_OPT_X_TLS_KEYPASSWORD_FILE, right);
        set_text(ld.get(), f.option, f.value);
        Outcome o = who_am_i(ld.get());
        EXPECT_EQ(o.rc, LDAP_SSL_INIT_CALL_FAILED);
        EXPECT_NE(o.message.find(f.cause), std::string::npos) << o.message;
        EXPECT_EQ(o.message.find(kKeyPassword), std::string::npos) << "the password is never shown";
    }
}

}  // namespace
