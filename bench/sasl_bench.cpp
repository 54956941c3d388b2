// sasl_bench.cpp: SASL binds per second against the throwaway slapd of the
// tests (SlapdOptions::sasl), this library next to Debian's OpenLDAP client
// library with Cyrus SASL (loaded by openldap_peer), in the same run:
// EXTERNAL over ldaps:// with the test client certificate, PLAIN over
// ldaps:// and SCRAM-SHA-256 (here through the shipped Cyrus plugin,
// registered by an ldap.conf line) on a plain connection. Each benchmark
// binds again and again on one connection, so the TLS handshake is not
// counted.
#include <benchmark/benchmark.h>
#include <sasl/sasl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "ldap.h"
#include "openldap_peer.h"
#include "slapd_server.h"

namespace {

using qorldap_bench::OpenLdap;
using qorldap_bench::openldap_peer;
using qorldap_test::SlapdServer;
using qorldap_test::test_pki;
using qorldap_test::TestPki;

SlapdServer *server = nullptr;
const char *kCarolPassword = SlapdServer::carol().password;

struct Mechanism {
    const char *name;
    bool tls;
};

int our_answers(LDAP *, unsigned, void *, void *interact) {
    for (auto *r = static_cast<LDAPSaslInteract *>(interact); r->id != LDAP_SASL_CB_LIST_END; r++) {
        const char *v = r->id == LDAP_SASL_CB_AUTHNAME ? "carol" : r->id == LDAP_SASL_CB_PASS ? kCarolPassword : "";
        r->result = v;
        r->len = static_cast<unsigned>(std::strlen(v));
    }
    return LDAP_SUCCESS;
}

int peer_answers(OpenLdap::Handle *, unsigned, void *, void *interact) {
    for (auto *r = static_cast<sasl_interact_t *>(interact); r->id != SASL_CB_LIST_END; r++) {
        const char *v = r->id == SASL_CB_AUTHNAME ? "carol" : r->id == SASL_CB_PASS ? kCarolPassword : "";
        r->result = v;
        r->len = static_cast<unsigned>(std::strlen(v));
    }
    return 0;
}

void BM_Ours(benchmark::State &state, Mechanism m) {
    LDAP *ld = m.tls ? ldap_ssl_init(server->host(), server->tls_port(), TestPki::client_label())
                     : ldap_init(server->host(), server->port());
    for (auto _ : state) {
        int rc = ldap_sasl_interactive_bind_s(ld, nullptr, m.name, nullptr, nullptr, LDAP_SASL_QUIET, our_answers,
                                              nullptr);
        if (rc != LDAP_SUCCESS) {
            state.SkipWithError(ldap_err2string(rc));
            break;
        }
    }
    state.counters["binds/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    ldap_unbind(ld);
}

void BM_Peer(benchmark::State &state, Mechanism m) {
    const OpenLdap &peer = openldap_peer();
    if (!peer.loaded() || peer.sasl_interactive_bind_s == nullptr) {
        state.SkipWithError("OpenLDAP's ldap_sasl_interactive_bind_s is not available");
        return;
    }
    std::string url = m.tls ? "ldaps://127.0.0.1:" + std::to_string(server->tls_port())
                            : "ldap://127.0.0.1:" + std::to_string(server->port());
    OpenLdap::Handle *ld = nullptr;
    peer.initialize(&ld, url.c_str());
    int v3 = OpenLdap::kVersion3;
    peer.set_option(ld, OpenLdap::kOptProtocolVersion, &v3);
    if (m.tls) {
        // Its TLS options (ldap_set_option(3) of OpenLDAP): CA, certificate,
        // key, then a new context for the handle.
        std::string ca = test_pki().file("ca.pem"), cert = test_pki().file("client.pem"),
                    key = test_pki().file("client.key");
        peer.set_option(ld, 0x6002, ca.c_str());
        peer.set_option(ld, 0x6004, cert.c_str());
        peer.set_option(ld, 0x6005, key.c_str());
        int zero = 0;
        peer.set_option(ld, 0x600f, &zero);
    }
    for (auto _ : state) {
        int rc = peer.sasl_interactive_bind_s(ld, nullptr, m.name, nullptr, nullptr, 2 /* LDAP_SASL_QUIET */,
                                              peer_answers, nullptr);
        if (rc != OpenLdap::kSuccess) {
            state.SkipWithError(peer.err2string(rc));
            break;
        }
    }
    state.counters["binds/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    peer.unbind_ext(ld, nullptr, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    char dir[] = "/tmp/qorldap-sasl-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    std::string conf = std::string(dir) + "/ldap.conf";
    std::ofstream(conf) << "plugin sasl SCRAM-SHA-256 " << QORLDAP_CYRUS_PLUGIN << "\n";
    setenv("QORLDAP_CONF", dir, 1);
    qorldap_test::SlapdOptions options;
    options.tls = true;
    options.sasl = true;
    SlapdServer slapd(options);  // on the main thread, as it must be
    if (!slapd.running()) {
        std::fprintf(stderr, "%s\n", slapd.error().c_str());
        return 1;
    }
    server = &slapd;
    int reason = 0;
    if (ldap_ssl_client_init(test_pki().file("client.kdb").c_str(), TestPki::kdb_password(), 0, &reason) !=
        LDAP_SUCCESS) {
        std::fprintf(stderr, "ldap_ssl_client_init failed (%d)\n", reason);
        return 1;
    }
    const OpenLdap &peer = openldap_peer();
    benchmark::AddCustomContext("openldap_peer", peer.loaded() ? peer.path : "not loaded: " + peer.error);
    for (Mechanism m : {Mechanism{"EXTERNAL", true}, Mechanism{"PLAIN", true}, Mechanism{"SCRAM-SHA-256", false}}) {
        benchmark::RegisterBenchmark((std::string("SaslBind/") + m.name + "/qorldap").c_str(), BM_Ours, m)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("SaslBind/") + m.name + "/openldap").c_str(), BM_Peer, m)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(conf.c_str());
    rmdir(dir);
    return 0;
}
