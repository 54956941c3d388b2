// sasl_cbind_slapd_test.cpp: channel binding of SASL binds.
// LDAP_OPT_X_SASL_CBINDING on handles and as the process's default;
// ldap_get_channel_binding against an OpenSSL server of the test
// (tests/velk5ssl/tls_front.h) whose end of the same connection computes
// the data too, at TLS 1.2 and TLS 1.3; and SCRAM-SHA-256-PLUS through the
// shipped Cyrus SASL plugin against throwaway slapds that offer
// tls-server-end-point or tls-unique, over ldaps:// and StartTLS.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kdc_server.h"
#include "ldap-int.h"
#include "ldap.h"
#include "slapd_server.h"
#include "test_peers.h"
#include "tls_policy.h"
#include "../velk5ssl/tls_front.h"

// Cyrus SASL's GSSAPI module (2.1.28) does not release the Kerberos
// credentials it acquires for the client (gss_acquire_cred in its first
// step): a leak of that module, reported by the leak checker of the
// sanitizer build, not of the library or the plugin.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:gss_acquire_cred_from\n";
}

namespace {

using qorldap_test::SlapdOptions;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;
using qorldap_test::TestPki;
using qorldap_test::tls_policy_refuses_version;
using velk_test::TlsFront;
using velk_test::TlsFrontOptions;

using Bytes = std::vector<unsigned char>;

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

// Under the sanitizers, whose dlopen hides the client library's run path,
// the toolkit is named by its full path.
void name_the_toolkit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static char path[] = VELK5SSL_PATH;
    velkLibrary = path;
#endif
}

// SSL for the process, with the key database that trusts the test CA.
void init_ssl() {
    ASSERT_TRUE(test_pki().ready()) << test_pki().error;
    name_the_toolkit();
    static int rc = -1, reason = -1;
    if (rc == -1) rc = ldap_ssl_client_init(test_pki().file("trust.kdb").c_str(), TestPki::kdb_password(), 0, &reason);
    ASSERT_EQ(rc, LDAP_SUCCESS) << "reason " << reason;
}

int cbinding_of(LDAP *ld) {
    int v = -7;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_CBINDING, &v), LDAP_SUCCESS);
    return v;
}

// ---- The option -----------------------------------------------------------------------

TEST(SaslCbindingOption, OnHandlesAndAsTheProcessDefault) {
    Handle before(ldap_init("127.0.0.1", 389));
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(cbinding_of(before.get()), LDAP_OPT_X_SASL_CBINDING_NONE);
    EXPECT_EQ(cbinding_of(nullptr), LDAP_OPT_X_SASL_CBINDING_NONE);

    const int endpoint = LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_SASL_CBINDING, &endpoint), LDAP_SUCCESS);
    Handle after(ldap_init("127.0.0.1", 389));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(cbinding_of(after.get()), endpoint) << "a new handle starts with the default";
    EXPECT_EQ(cbinding_of(before.get()), LDAP_OPT_X_SASL_CBINDING_NONE) << "an older one keeps its own";
    const int none = LDAP_OPT_X_SASL_CBINDING_NONE;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_SASL_CBINDING, &none), LDAP_SUCCESS);
    EXPECT_EQ(cbinding_of(after.get()), endpoint);

    struct Case {
        int value;
        int rc;
    } cases[] = {
        {LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE, LDAP_SUCCESS},
        {LDAP_OPT_X_SASL_CBINDING_TLS_EXPORTER, LDAP_SUCCESS},
        {LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT | LDAP_OPT_X_SASL_CBINDING_CRITICAL, LDAP_SUCCESS},
        {LDAP_OPT_X_SASL_CBINDING_NONE, LDAP_SUCCESS},
        {4, LDAP_PARAM_ERROR},
        {-1, LDAP_PARAM_ERROR},
        {LDAP_OPT_X_SASL_CBINDING_NONE | LDAP_OPT_X_SASL_CBINDING_CRITICAL, LDAP_PARAM_ERROR},
        {LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE | 0x400, LDAP_PARAM_ERROR},
    };
    for (LDAP *ld : {after.get(), static_cast<LDAP *>(nullptr)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(ld == nullptr ? "default " : "handle ") + std::to_string(c.value));
            int old = cbinding_of(ld);
            EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, &c.value), c.rc);
            EXPECT_EQ(cbinding_of(ld), c.rc == LDAP_SUCCESS ? c.value : old);
        }
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_X_SASL_CBINDING, nullptr), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_X_SASL_CBINDING, nullptr), LDAP_PARAM_ERROR);
    }
    EXPECT_EQ(cbinding_of(nullptr), LDAP_OPT_X_SASL_CBINDING_NONE);
}

// ---- ldap_get_channel_binding -----------------------------------------------------------

Bytes bytes_of(const berval *bv) {
    if (bv == nullptr) return {};
    const auto *p = reinterpret_cast<const unsigned char *>(bv->bv_val);
    return Bytes(p, p + bv->bv_len);
}

struct Got {
    int rc;
    Bytes data;
};

Got get_binding(LDAP *ld, int kind) {
    berval *data = reinterpret_cast<berval *>(1);
    Got g{ldap_get_channel_binding(ld, kind, &data), {}};
    if (g.rc != LDAP_SUCCESS) {
        EXPECT_EQ(data, nullptr) << "nothing handed out on failure";
        return g;
    }
    g.data = bytes_of(data);
    ber_bvfree(data);
    return g;
}

TEST(ChannelBindingCall, RefusesWhatIsNoTlsConnectionOrNoKind) {
    berval *data = nullptr;
    EXPECT_EQ(ldap_get_channel_binding(nullptr, LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT, &data), LDAP_PARAM_ERROR);
    Handle ld(ldap_init("127.0.0.1", 389));
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_get_channel_binding(ld.get(), LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT, nullptr), LDAP_PARAM_ERROR);
    for (int kind : {LDAP_OPT_X_SASL_CBINDING_NONE, 4, LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT | 0x100}) {
        EXPECT_EQ(get_binding(ld.get(), kind).rc, LDAP_PARAM_ERROR) << kind;
    }
    // Not connected, then connected in the clear; the refusal is recorded
    // with its reason (and no matched DN of an earlier result).
    ASSERT_EQ(ldap_set_lderrno(ld.get(), LDAP_NO_SUCH_OBJECT, "dc=earlier", "earlier text"), LDAP_SUCCESS);
    EXPECT_EQ(get_binding(ld.get(), LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT).rc, LDAP_NOT_SUPPORTED);
    char *matched = nullptr;
    char *text = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld.get(), &matched, &text), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(matched, nullptr);
    EXPECT_STREQ(text, "The connection is not secured by TLS");
    std::free(matched);
    std::free(text);
    SlapdServer &plain = qorldap_test::shared_slapd();
    ASSERT_TRUE(plain.running()) << plain.error();
    Handle clear(ldap_init(plain.host(), plain.port()));
    ASSERT_EQ(ldap_connect(clear.get()), LDAP_SUCCESS);
    EXPECT_EQ(get_binding(clear.get(), LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT).rc, LDAP_NOT_SUPPORTED);
    int code = 0;
    EXPECT_EQ(ldap_get_option(clear.get(), LDAP_OPT_RESULT_CODE, &code), LDAP_SUCCESS);
    EXPECT_EQ(code, LDAP_NOT_SUPPORTED);
}

// What the server's end of the last connection computed.
struct ServerSide {
    std::mutex lock;
    Bytes exporter;
    Bytes first_finished;
};

void note_server_side(ServerSide *side, SSL *ssl) {
    std::lock_guard<std::mutex> hold(side->lock);
    side->exporter.assign(32, 0);
    static const char label[] = "EXPORTER-Channel-Binding";
    if (SSL_export_keying_material(ssl, side->exporter.data(), 32, label, sizeof label - 1, nullptr, 0, 0) != 1) {
        side->exporter.clear();
    }
    unsigned char finished[64];
    size_t n = SSL_session_reused(ssl) == 1 ? SSL_get_finished(ssl, finished, sizeof finished)
                                            : SSL_get_peer_finished(ssl, finished, sizeof finished);
    side->first_finished.assign(finished, finished + n);
}

Bytes certificate_digest(const std::string &pem) {
    FILE *f = std::fopen(pem.c_str(), "r");
    X509 *cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    // The test CA signs with SHA-256 (scripts/slapd-harness.sh).
    bool ok = cert != nullptr && X509_digest(cert, EVP_sha256(), out, &n) == 1;
    X509_free(cert);
    return ok ? Bytes(out, out + n) : Bytes();
}

// A handle of an ldaps:// URL that trusts the test CA from its PEM file.
Handle ca_file_handle(const char *host, int port) {
    LDAP *raw = nullptr;
    std::string url = "ldaps://" + std::string(host) + ":" + std::to_string(port);
    if (ldap_initialize(&raw, url.c_str()) != LDAP_SUCCESS) return Handle();
    Handle ld(raw);
    if (ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, test_pki().file("ca.pem").c_str()) != LDAP_SUCCESS) {
        ld.reset();
    }
    return ld;
}

class ChannelBindingTls : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_version(GetParam()));
        init_ssl();
    }
};

std::string version_name(const ::testing::TestParamInfo<int> &info) {
    return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
}

INSTANTIATE_TEST_SUITE_P(Versions, ChannelBindingTls, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         version_name);

// The data of a handle's connection is what the server's end computes; the
// kind that does not apply to the version is refused; a new connection of
// the handle has data of its own.
TEST_P(ChannelBindingTls, TheHandlesConnectionBindsAsTheServerSees) {
    ServerSide side;
    TlsFrontOptions o;
    o.cert_chain = test_pki().file("server-good.pem");
    o.key = test_pki().file("leaf.key");
    o.max_version = GetParam();
    o.answer_ldap = true;
    o.resume = false;
    o.on_handshake = [&side](SSL *ssl) { note_server_side(&side, ssl); };
    TlsFront front(o);
    ASSERT_TRUE(front.running());
    const bool tls13 = GetParam() == TLS1_3_VERSION;
    const Bytes end_point = certificate_digest(test_pki().file("server-good.pem"));
    ASSERT_FALSE(end_point.empty());
    Bytes first;
    // A handle over the process's key database, then one of an ldaps:// URL
    // with a CA file of its own.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "key database" : "CA file");
        Handle ld = round == 0 ? Handle(ldap_ssl_init("127.0.0.1", front.port(), nullptr))
                               : ca_file_handle("127.0.0.1", front.port());
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(ldap_connect(ld.get()), LDAP_SUCCESS);
        // A who-am-I answered: the server has noted its side by now.
        char *oid = nullptr;
        berval *answer = nullptr;
        ASSERT_EQ(ldap_extended_operation_s(ld.get(), LDAP_EXOP_WHO_AM_I, nullptr, nullptr, nullptr, &oid, &answer),
                  LDAP_SUCCESS);
        std::free(oid);
        ber_bvfree(answer);
        Got ep = get_binding(ld.get(), LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT);
        Got ex = get_binding(ld.get(), LDAP_OPT_X_SASL_CBINDING_TLS_EXPORTER);
        Got un = get_binding(ld.get(), LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE);
        std::lock_guard<std::mutex> hold(side.lock);
        EXPECT_EQ(ep.rc, LDAP_SUCCESS);
        EXPECT_EQ(ep.data, end_point);
        const Got &bound = tls13 ? ex : un;
        const Got &refused = tls13 ? un : ex;
        EXPECT_EQ(bound.rc, LDAP_SUCCESS);
        EXPECT_EQ(bound.data, tls13 ? side.exporter : side.first_finished);
        EXPECT_FALSE(bound.data.empty());
        EXPECT_EQ(refused.rc, LDAP_NOT_SUPPORTED);
        if (round == 0) {
            first = bound.data;
        } else {
            EXPECT_NE(bound.data, first);
        }
    }
}

// ---- SCRAM-SHA-256-PLUS against slapd ------------------------------------------------

// The configuration file of the process: the Cyrus plugin for SCRAM-SHA-256
// with and without channel binding.
void write_conf() {
    static bool written = false;
    if (written) return;
    written = true;
#ifdef QORLDAP_CYRUS_PLUGIN
    char pattern[] = "/tmp/qorldap-cbind-conf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    static struct Remover {
        std::string dir;
        ~Remover() {
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    } remover;
    remover.dir = pattern;
    std::ofstream conf(std::string(pattern) + "/ldap.conf");
    conf << "plugin sasl SCRAM-SHA-256 " << QORLDAP_CYRUS_PLUGIN << "\n"
         << "plugin sasl SCRAM-SHA-256-PLUS " << QORLDAP_CYRUS_PLUGIN << "\n"
         << "plugin sasl GSSAPI-PLUS " << QORLDAP_CYRUS_PLUGIN << "\n";
    conf.close();
    setenv("QORLDAP_CONF", pattern, 1);
#endif
}

SlapdServer &binding_server(const char *cbinding) {
    auto options = [](const char *kind) {
        SlapdOptions o;
        o.tls = true;
        o.sasl = true;
        o.sasl_cbinding = kind;
        // slapd's GnuTLS has no tls-unique at TLS 1.3.
        o.tls12_only = std::strcmp(kind, "tls-unique") == 0;
        o.log_operations = true;
        return o;
    };
    static SlapdServer endpoint(options("tls-endpoint"));
    static SlapdServer unique(options("tls-unique"));
    return std::strcmp(cbinding, "tls-unique") == 0 ? unique : endpoint;
}

struct Login {
    const char *authcid;
    const char *password;
};

int login(LDAP *, unsigned, void *defaults, void *interact) {
    auto *l = static_cast<Login *>(defaults);
    for (auto *r = static_cast<LDAPSaslInteract *>(interact); r->id != LDAP_SASL_CB_LIST_END; r++) {
        const char *v = r->id == LDAP_SASL_CB_AUTHNAME ? l->authcid : r->id == LDAP_SASL_CB_PASS ? l->password : "";
        r->result = v;
        r->len = static_cast<unsigned>(std::strlen(v));
    }
    return LDAP_SUCCESS;
}

std::string who_am_i(LDAP *ld) {
    berval *id = nullptr;
    int rc = ldap_whoami_s(ld, &id, nullptr, nullptr);
    std::string text = rc == LDAP_SUCCESS ? (id != nullptr ? std::string(id->bv_val, id->bv_len) : "") : "error";
    ber_bvfree(id);
    return text;
}

// How a handle is secured: ldaps:// with the process's key database or
// with a CA file of its own, or StartTLS on the plain port.
enum class Transport { kLdaps, kLdapsCaFile, kStartTls };

const char *transport_name(Transport t) {
    switch (t) {
        case Transport::kLdaps: return ", ldaps://";
        case Transport::kLdapsCaFile: return ", ldaps:// with a CA file";
        case Transport::kStartTls: break;
    }
    return ", StartTLS";
}

Handle secured_handle(SlapdServer &s, Transport t) {
    if (t == Transport::kLdaps) return Handle(ldap_ssl_init(s.host(), s.tls_port(), nullptr));
    if (t == Transport::kLdapsCaFile) return ca_file_handle(s.host(), s.tls_port());
    Handle ld(ldap_init(s.host(), s.port()));
    char *oid = nullptr;
    berval *data = nullptr;
    if (ld == nullptr ||
        ldap_extended_operation_s(ld.get(), LDAP_EXOP_START_TLS, nullptr, nullptr, nullptr, &oid, &data) !=
            LDAP_SUCCESS ||
        ldap_ssl_start(ld.get(), nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
        ld.reset();
    }
    std::free(oid);
    ber_bvfree(data);
    return ld;
}

class ScramPlusSlapdTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_conf();
        init_ssl();
    }
};

// slapd 2.5 offers its channel binding to Cyrus SASL named "ldap", with the
// data after the kind's name and a colon: it binds with the binding in that
// form (the plugin's default) and refuses it in the standard one of SCRAM
// (LDAP_OPT_X_SASL_CBINDING_RFC_FORM: named by its kind, the data alone) and
// the data of another kind. It
// has no setting that requires a binding: a mechanism that does not bind
// still binds there. Each case over ldaps:// (through the process's key
// database and through a CA file) and over StartTLS.
TEST_F(ScramPlusSlapdTest, QORLDAP_NEEDS_SASL(BindsWithTheBindingTheServerOffers)) {
#ifndef QORLDAP_CYRUS_PLUGIN
    GTEST_SKIP() << "the Cyrus SASL plugin is not built";
#endif
    const int kCritical = LDAP_OPT_X_SASL_CBINDING_CRITICAL;
    const int kRfc = LDAP_OPT_X_SASL_CBINDING_RFC_FORM;
    const int kEndpoint = LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT;
    const int kUnique = LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE;
    const int kNone = LDAP_OPT_X_SASL_CBINDING_NONE;
    // The tls-endpoint server speaks TLS 1.3 unless the policy forbids it
    // (then it has no tls-exporter and its tls-unique is offered); the
    // tls-unique server only TLS 1.2.
    const int k12 = TLS1_2_VERSION, k13 = TLS1_3_VERSION;
    struct Case {
        const char *name;
        const char *server;
        const char *mechanism;
        int cbinding;
        int rc;
        int needs;           // the protocol version the case needs, or 0
        const char *logged;  // what slapd logs of its refusal, or nullptr
    } cases[] = {
        {"end point, slapd's form", "tls-endpoint", "SCRAM-SHA-256-PLUS", kEndpoint, LDAP_SUCCESS, 0,
         nullptr},
        {"end point, critical", "tls-endpoint", "SCRAM-SHA-256-PLUS", kEndpoint | kCritical, LDAP_SUCCESS, 0,
         nullptr},
        {"end point, standard form", "tls-endpoint", "SCRAM-SHA-256-PLUS", kEndpoint | kRfc, LDAP_OTHER, 0,
         "Unsupported channel bindings type received in SCRAM-SHA-256. Expected: ldap, received: "
         "tls-server-end-point"},
        {"exporter where the server binds to the end point", "tls-endpoint", "SCRAM-SHA-256-PLUS",
         LDAP_OPT_X_SASL_CBINDING_TLS_EXPORTER, LDAP_OTHER, k13, "Unsupported channel bindings length"},
        {"no binding: no -PLUS mechanism", "tls-endpoint", "SCRAM-SHA-256-PLUS", kNone, LDAP_AUTH_UNKNOWN, 0,
         nullptr},
        {"tls-unique at TLS 1.3: unbound", "tls-endpoint", "SCRAM-SHA-256-PLUS", kUnique, LDAP_AUTH_UNKNOWN,
         k13, nullptr},
        {"tls-unique at TLS 1.3, critical", "tls-endpoint", "SCRAM-SHA-256-PLUS", kUnique | kCritical,
         LDAP_NOT_SUPPORTED, k13, nullptr},
        {"a mechanism that does not bind, binding offered", "tls-endpoint", "SCRAM-SHA-256", kEndpoint,
         LDAP_SUCCESS, 0, nullptr},
        {"a mechanism that does not bind, no binding", "tls-endpoint", "SCRAM-SHA-256", kNone, LDAP_SUCCESS, 0,
         nullptr},
        {"tls-unique, slapd's form", "tls-unique", "SCRAM-SHA-256-PLUS", kUnique, LDAP_SUCCESS, 0,
         nullptr},
        {"end point where the server binds to tls-unique", "tls-unique", "SCRAM-SHA-256-PLUS", kEndpoint,
         LDAP_OTHER, 0, "Unsupported channel bindings length"},
        {"tls-unique, no binding", "tls-unique", "SCRAM-SHA-256-PLUS", kNone, LDAP_AUTH_UNKNOWN, 0, nullptr},
    };
    Login carol{"carol", SlapdServer::carol().password};
    const std::string carol_dn = std::string("dn:") + SlapdServer::carol().dn;
    for (const Case &c : cases) {
        const int needs = std::strcmp(c.server, "tls-unique") == 0 ? k12 : c.needs;
        const std::string refused = needs != 0 ? tls_policy_refuses_version(needs) : "";
        if (!refused.empty()) {
            std::printf("[ SKIPPED CASE ] %s: %s\n", c.name, refused.c_str());
            ::testing::Test::RecordProperty(std::string("skipped case ") + c.name, refused);
            continue;
        }
        SlapdServer &s = binding_server(c.server);
        ASSERT_TRUE(s.running()) << s.error();
        for (Transport t : {Transport::kLdaps, Transport::kLdapsCaFile, Transport::kStartTls}) {
            SCOPED_TRACE(std::string(c.name) + transport_name(t));
            const size_t logged_before = s.log().size();
            Handle ld = secured_handle(s, t);
            ASSERT_NE(ld, nullptr);
            ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_CBINDING, &c.cbinding), LDAP_SUCCESS);
            int rc = ldap_sasl_interactive_bind_s(ld.get(), nullptr, c.mechanism, nullptr, nullptr, 0, login, &carol);
            EXPECT_EQ(rc, c.rc) << ldap_err2string(rc) << ": " << (ld->ld_error != nullptr ? ld->ld_error : "");
            if (c.rc == LDAP_SUCCESS) {
                EXPECT_EQ(who_am_i(ld.get()), carol_dn);
                char *mech = nullptr;
                ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_SASL_MECH, &mech), LDAP_SUCCESS);
                EXPECT_STREQ(mech, c.mechanism);
                std::free(mech);
            }
            if (c.logged != nullptr) {
                EXPECT_NE(s.log().find(c.logged, logged_before), std::string::npos) << s.log().substr(logged_before);
            }
        }
    }
}

// GSSAPI with channel bindings (Cyrus' GSSAPI-PLUS) against a slapd of a
// throwaway realm that offers tls-endpoint: it binds with the binding in
// slapd's form, and neither without one nor with the standard form.
TEST_F(ScramPlusSlapdTest, QORLDAP_NEEDS_SASL_AND_KRB5(GssapiPlusBindsToTheChannel)) {
#ifndef QORLDAP_CYRUS_PLUGIN
    GTEST_SKIP() << "the Cyrus SASL plugin is not built";
#endif
    static qorldap_test::KdcServer kdc;
    ASSERT_TRUE(kdc.running()) << kdc.error();
    setenv("KRB5_CONFIG", kdc.krb5_conf().c_str(), 1);
    setenv("KRB5CCNAME", kdc.ccache().c_str(), 1);
    static SlapdServer server([] {
        SlapdOptions o;
        o.tls = true;
        o.sasl = true;
        o.sasl_cbinding = "tls-endpoint";
        o.kerberos_dir = kdc.directory();
        return o;
    }());
    ASSERT_TRUE(server.running()) << server.error();
    struct Case {
        int cbinding;
        int rc;
    } cases[] = {
        {LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT, LDAP_SUCCESS},
        {LDAP_OPT_X_SASL_CBINDING_NONE, LDAP_AUTH_UNKNOWN},
        // The data alone is not what slapd binds the context to.
        {LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT | LDAP_OPT_X_SASL_CBINDING_RFC_FORM, LDAP_INVALID_CREDENTIALS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cbinding);
        Handle ld(ldap_ssl_init(server.host(), server.tls_port(), nullptr));
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_SASL_CBINDING, &c.cbinding), LDAP_SUCCESS);
        int rc = ldap_sasl_interactive_bind_s(ld.get(), nullptr, "GSSAPI-PLUS", nullptr, nullptr, LDAP_SASL_QUIET,
                                              nullptr, nullptr);
        EXPECT_EQ(rc, c.rc) << ldap_err2string(rc) << ": " << (ld->ld_error != nullptr ? ld->ld_error : "");
        EXPECT_EQ(who_am_i(ld.get()), c.rc == LDAP_SUCCESS ? std::string("dn:") + SlapdServer::alice().dn : "");
    }
}

}  // namespace
