// slapd_server.h: a real directory server for the tests.
//
// SlapdServer starts a throwaway slapd on 127.0.0.1 at a free port, with a
// configuration and a seeded database of its own in a fresh temporary
// directory (written by scripts/slapd-harness.sh); with TLS (SlapdOptions)
// it also offers StartTLS and listens for ldaps:// at a second port, with
// certificates of the process's test PKI. The server runs as a child
// of the test process and is killed by the kernel whatever way that process
// ends; the destructor stops it and removes the directory. A test executable
// normally uses the one shared instance of shared_slapd() through the
// SlapdTest fixture, so that all of its tests talk to one server.
//
// The database: dc=example,dc=com holding ou=people with the inetOrgPerson
// entries alice and bob. Each user may read everything, bind with its
// password and change its own password (Password Modify); anonymous clients
// may read everything but passwords. Who am I? is answered as well.
#ifndef QORLDAP_TEST_SLAPD_SERVER_H
#define QORLDAP_TEST_SLAPD_SERVER_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qorldap_test {

// A user of the test database: its DN and clear-text password.
struct SlapdUser {
    const char *dn;
    const char *password;
};

// A size limit of a bound user: at most entries entries a search, while
// the pages of a paged search are not limited in total.
struct SlapdSizeLimit {
    std::string dn;
    int entries = 0;
};

// How a server is to be set up; the default is a plain server without TLS.
struct SlapdOptions {
    // StartTLS on port() and ldaps:// on tls_port(), with a certificate of
    // the process's test PKI (test_pki()).
    bool tls = false;
    // Operations need TLS: without it they fail with
    // LDAP_CONFIDENTIALITY_REQUIRED.
    bool require_tls = false;
    // The server demands a client certificate from the test CA.
    bool demand_client_cert = false;
    // TLS 1.2 only.
    bool tls12_only = false;
    // The server's certificate: "good" (from the test CA, for 127.0.0.1 and
    // localhost), "other-ca", "expired", "wrong-host" or "self-signed".
    std::string server_cert = "good";
    // Every connection, TLS session and operation is logged to log().
    bool log_operations = false;
    // An LDIF file whose entries are loaded beside the seed (empty: none).
    std::string extra_ldif;
    // Size limits of users (others keep slapd's default of 500 entries).
    std::vector<SlapdSizeLimit> size_limits;
    // Server-side sorting (RFC 2891) by the sssvlv overlay, which then also
    // answers paged results.
    bool server_sort = false;
    // SASL authentication (harness --sasl): SASL names of users map to
    // their entries, the client certificate's subject to bob, and carol()
    // exists with a password slapd can use for PLAIN and SCRAM. With TLS the
    // server asks for a client certificate (EXTERNAL) without demanding one.
    bool sasl = false;
    // With sasl: the channel binding slapd offers to SASL mechanisms that
    // bind (SCRAM-*-PLUS), "tls-endpoint" or "tls-unique"; empty for none.
    std::string sasl_cbinding;
    // With sasl: GSSAPI with the realm of a KdcServer (its directory()).
    std::string kerberos_dir;
    // Also listen for ldapi:// on a Unix-domain socket in directory()
    // (ldapi_url()); the temporary directory's path must leave room for it
    // in sun_path, else the server does not start and error() says so.
    bool ldapi = false;
};

// The test PKI of the process, made once by the harness (its "pki" step) in
// a temporary directory removed at exit; see scripts/slapd-harness.sh for
// what it holds. Its key databases open with kdb_password() and hold the
// client certificate under client_label().
struct TestPki {
    bool ready() const { return !dir.empty() && error.empty(); }
    std::string file(const char *name) const { return dir + "/" + name; }
    static constexpr const char *kdb_password() { return "kdb-secret"; }
    static constexpr const char *client_label() { return "qorldap-client"; }

    std::string dir;
    std::string error;
};
const TestPki &test_pki();

class SlapdServer {
public:
    // Starts the server and waits until it accepts connections. On failure
    // running() is false and error() says why (slapd missing, for one).
    // Construct it on a thread that outlives it, such as the main thread: the
    // kernel sends the server its death signal when the starting thread ends.
    explicit SlapdServer(const SlapdOptions &options = {});
    // Stops the server and removes its directory (only in the process that
    // started it, so a forked child leaves both alone).
    ~SlapdServer();

    SlapdServer(const SlapdServer &) = delete;
    SlapdServer &operator=(const SlapdServer &) = delete;

    bool running() const { return pid_ > 0; }
    // The server's process (slapd itself), -1 when it is not running: for
    // signals such as SIGSTOP, which make it hang with its connections open.
    pid_t pid() const { return pid_; }
    const std::string &error() const { return error_; }

    const char *host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    // The ldaps:// port of a TLS server, 0 for a plain one.
    int tls_port() const { return tls_port_; }
    // The ldapi:// socket of a server with SlapdOptions::ldapi ("" without):
    // its absolute path, and its URL with the path percent-encoded.
    const std::string &ldapi_path() const { return ldapi_path_; }
    std::string ldapi_url() const;
    // The directory holding the configuration, database and slapd.log.
    const std::string &directory() const { return dir_; }
    // What the server has logged so far (slapd.log).
    std::string log() const;

    static constexpr const char *base_dn() { return "dc=example,dc=com"; }
    static constexpr const char *people_dn() { return "ou=people,dc=example,dc=com"; }
    static constexpr SlapdUser alice() { return {"uid=alice,ou=people,dc=example,dc=com", "alice-secret"}; }
    static constexpr SlapdUser bob() { return {"uid=bob,ou=people,dc=example,dc=com", "bob-secret"}; }
    // The SASL user of a server with SlapdOptions::sasl.
    static constexpr SlapdUser carol() { return {"uid=carol,ou=people,dc=example,dc=com", "carol-secret"}; }
    // The database's root DN, which may do anything.
    static constexpr SlapdUser admin() { return {"cn=admin,dc=example,dc=com", "admin-secret"}; }

    // Stops the server (its clients' connections go), and starts it again
    // on the same ports with the same directory; false when it did not
    // start (error() says why). kill_server only stops it.
    bool restart();
    void kill_server();

private:
    bool prepare();
    bool launch();
    void stop();

    SlapdOptions options_;
    std::string dir_;
    std::string error_;
    pid_t owner_ = 0;
    pid_t pid_ = -1;
    int port_ = 0;
    int tls_port_ = 0;
    std::string ldapi_path_;
};

// The process's shared server, started on the first call (from the main
// thread) and stopped when the process exits. A failed start is not retried.
SlapdServer &shared_slapd();

// Runs a step of scripts/slapd-harness.sh with its arguments, its output
// appended to the file log; true when it exited with 0. A step still running
// after a minute has hung: it is killed with what it started, and log says so.
bool run_harness_step(const std::vector<std::string> &args, const std::string &log);

// Fixture for tests against the shared server: fails the test, with the
// reason, when the server could not be started.
class SlapdTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server().running()) << server().error(); }
    static SlapdServer &server() { return shared_slapd(); }
};

}  // namespace qorldap_test

#endif
