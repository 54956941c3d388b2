// velk5ssl_pem_test.cpp: environments that trust and identify themselves
// through PEM files instead of (or beside) a key database: the trust
// sources (CA file, hashed directory, the system's store as SSL_CERT_FILE
// and SSL_CERT_DIR name it), the checks of VELK_REQUIRE_CERT and
// VELK_REQUIRE_SAN, client certificates with plain and encrypted keys, CRL
// checks, stapled OCSP responses, and the protocol, suite and group
// settings, each against an OpenSSL server over a socket pair
// (velk_fixture.h). CRLs and OCSP responses are made here, signed with the
// test CA's key.
//
// No test reads the machine's trust store: the fixture points SSL_CERT_FILE
// and SSL_CERT_DIR into its own directory.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "slapd_server.h"
#include "tls_policy.h"
#include "velk_fixture.h"
#include "velkcodes.h"
#include "velkssl.h"

namespace {

using qorldap_test::test_pki;
using qorldap_test::tls_policy_refuses_suite;
using qorldap_test::tls_policy_refuses_version;
using velk_test::Environment;
using velk_test::PeerServer;
using velk_test::pki_file;
using velk_test::policy_skips_case;
using velk_test::ScratchDir;
using velk_test::Socket;
using velk_test::write_file;

// ---- Certificates, keys, CRLs and OCSP responses ------------------------------------

struct X509Free {
    // A functor type rather than a function pointer as the deleter lets a Cert default-construct
    // to empty, which the fixture needs for members it fills in SetUp. unique_ptr calls it for
    // non-null pointers alone, so an empty Cert frees nothing.
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Gives an empty Cert when the file can't be opened or holds no readable certificate, so callers
// must test the result before using it. From a file with several certificates it takes the first
// one, which is what the comparison with the certificate a server shows relies on.
Cert read_cert(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

// Meant for plain keys: with no password callback and no password argument, OpenSSL would ask for
// the password of an encrypted key at the terminal. As with read_cert, a file that is missing or
// unreadable gives an empty pointer.
Key read_pkey(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

// Takes over the memory BIO: the text is copied out first, because data points into the BIO's own
// buffer, and then the BIO is freed. Callers must not touch bio afterwards. A BIO with nothing in
// it gives an empty string.
std::string bio_text(BIO *bio) {
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n > 0 ? n : 0));
    BIO_free(bio);
    return text;
}

// The BIO is released inside bio_text, so there is nothing to free here.
std::string pem_of(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return bio_text(bio);
}

// Given a null output pointer, i2d_X509 allocates the buffer itself, and that buffer has to go
// back through OPENSSL_free. The string holds raw bytes, zero bytes included, so it is built with
// an explicit length; a failed encoding gives an empty string.
std::string der_of(X509 *cert) {
    unsigned char *der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string bytes(reinterpret_cast<char *>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    return bytes;
}

// A certificate for key issued by ca: subject CN cn, the extensions given
// ("" for none), serial serial.
Cert issue(const char *cn, const char *alt_names, const char *usage, long serial, EVP_PKEY *key, X509 *ca,
           EVP_PKEY *ca_key) {
    Cert cert(X509_new());
    // Extensions exist in version 3 certificates only, and both the key usage and the alternative
    // names below are extensions.
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
    // The validity runs from an hour ago to a day ahead, so the certificate is current whenever
    // the test runs and a clock slightly behind does no harm.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, ca, cert.get(), nullptr, nullptr, 0);
    bool ok = true;
    // Both values must be real strings, as the first character is looked at: "" leaves an
    // extension out, which is how RequireSanWithoutHostName gets a certificate without alternative
    // names, while a null pointer is not accepted.
    for (auto [nid, value] : {std::pair{NID_ext_key_usage, usage}, std::pair{NID_subject_alt_name, alt_names}}) {
        if (value[0] == '\0') continue;
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        // X509_add_ext stores a copy, so ext is freed on each pass whether it was added or not.
        // Once ok is false nothing more is added, and the function gives an empty Cert.
        ok = ok && ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a
    // change after it would make the certificate fail verification. X509_sign returns the
    // signature's size, so anything not above zero is a failure.
    if (!ok || X509_sign(cert.get(), ca_key, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// A CRL of ca revoking the certificates with serials, current for a day.
std::string make_crl(X509 *ca, EVP_PKEY *ca_key, const std::vector<const ASN1_INTEGER *> &serials) {
    // Builds the list in memory and gives it back as PEM text, ready to be written to a file. An
    // empty serials would make a valid list that revokes nothing.
    X509_CRL *crl = X509_CRL_new();
    X509_CRL_set_version(crl, X509_CRL_VERSION_2);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
    // With a null first argument X509_gmtime_adj makes a new time, which this function owns. The
    // set1 calls below copy it, and last also serves as the revocation date of each entry, so both
    // times are freed at the end.
    ASN1_TIME *last = X509_gmtime_adj(nullptr, -3600);
    ASN1_TIME *next = X509_gmtime_adj(nullptr, 86400);
    X509_CRL_set1_lastUpdate(crl, last);
    X509_CRL_set1_nextUpdate(crl, next);
    for (const ASN1_INTEGER *serial : serials) {
        X509_REVOKED *r = X509_REVOKED_new();
        // The setter copies the number, so the const_cast changes nothing of the caller's, and the
        // caller may free its serials once this function has returned.
        X509_REVOKED_set_serialNumber(r, const_cast<ASN1_INTEGER *>(serial));
        X509_REVOKED_set_revocationDate(r, last);
        // add0 hands r over to the CRL, which frees it along with itself; freeing r here as well
        // would free it twice.
        X509_CRL_add0_revoked(crl, r);
    }
    // Sorting the entries by serial changes the encoded list, so it has to come before the
    // signature that covers that encoding.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, ca_key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    return bio_text(bio);
}

// A successful OCSP response (DER) for cert, issued by issuer, saying
// status, signed by signer with signer_key, valid from an hour ago for
// valid_for seconds (negative: expired).
std::string make_ocsp(X509 *cert, X509 *issuer, int status, X509 *signer, EVP_PKEY *signer_key, long valid_for = 3600) {
    // The response is built in layers: a basic response holds one status for the certificate's id,
    // is signed, and is then wrapped in an outer response whose own status is "successful". The
    // wrapping encodes basic instead of keeping the pointer, which is why both are freed below.
    OCSP_BASICRESP *basic = OCSP_BASICRESP_new();
    // The id is made of hashes of the issuer's name and key together with the certificate's serial
    // number; the null digest selects SHA-1. A response is matched to a certificate by this id,
    // not by who signed it.
    OCSP_CERTID *id = OCSP_cert_to_id(nullptr, cert, issuer);
    ASN1_TIME *this_update = X509_gmtime_adj(nullptr, -3600);
    // The end of validity counts from now, not from this_update. With valid_for = -600 the
    // response began an hour ago and ended ten minutes ago, so it is expired but still has its two
    // times in the right order.
    ASN1_TIME *next_update = X509_gmtime_adj(nullptr, valid_for);
    // A revoked status must carry a revocation time, here half an hour ago; for the other statuses
    // the pointer stays null, which ASN1_TIME_free accepts below.
    ASN1_TIME *revoked = status == V_OCSP_CERTSTATUS_REVOKED ? X509_gmtime_adj(nullptr, -1800) : nullptr;
    OCSP_basic_add1_status(basic, id, status, status == V_OCSP_CERTSTATUS_REVOKED ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : 0,
                           revoked, this_update, next_update);
    // No further certificates and no flags are given, so the signer's certificate travels inside
    // the response. The key must belong to signer, otherwise OpenSSL refuses to sign.
    OCSP_basic_sign(basic, signer, signer_key, EVP_sha256(), nullptr, 0);
    OCSP_RESPONSE *response = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char *der = nullptr;
    int n = i2d_OCSP_RESPONSE(response, &der);
    // A failed encoding gives an empty string, which staple_response would take to mean that there
    // is no response at all.
    std::string bytes(reinterpret_cast<char *>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    OCSP_RESPONSE_free(response);
    ASN1_TIME_free(this_update);
    ASN1_TIME_free(next_update);
    ASN1_TIME_free(revoked);
    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(basic);
    return bytes;
}

// A hashed directory holding certs (as HASH.N) and crls (as HASH.rN).
void fill_hashed_dir(const std::string &dir, const std::vector<X509 *> &certs, const std::vector<std::string> &crls) {
    std::filesystem::create_directories(dir);
    // OpenSSL finds a certificate by the hash of its subject name and tries the suffixes 0, 1, 2
    // and so on until a file is missing. The counter here runs over the whole list and not per
    // hash, so it fits lists of one entry, as the callers pass: a single CA lands in HASH.0.
    int n = 0;
    for (X509 *cert : certs) {
        char name[32];
        // The hash has to be printed as eight lower-case hex digits with leading zeros, since that
        // is the file name OpenSSL looks for.
        std::snprintf(name, sizeof name, "/%08lx.%d", X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr,
                                                                        nullptr), n++);
        write_file(dir + name, pem_of(cert), 0600);
    }
    // CRLs are numbered apart from certificates, so the count starts again and the first one is
    // HASH.r0, even next to a certificate with the same hash.
    n = 0;
    for (const std::string &pem : crls) {
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // The text is parsed back just to learn the issuer's name, whose hash names the file; the
        // PEM itself is written as it came in. The CRL is freed after the name is formatted,
        // because the issuer name belongs to it.
        X509_CRL *crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        char name[32];
        std::snprintf(name, sizeof name, "/%08lx.r%d",
                      X509_NAME_hash_ex(X509_CRL_get_issuer(crl), nullptr, nullptr, nullptr), n++);
        X509_CRL_free(crl);
        write_file(dir + name, pem, 0600);
    }
}

// ---- Environments and handshakes ----------------------------------------------------

// What an environment is given before its initialisation.
struct EnvSettings {
    using Buffers = std::vector<std::pair<VELK_BUF_ID, std::string>>;
    using Enums = std::vector<std::pair<VELK_ENUM_ID, VELK_ENUM_VALUE>>;
    using Numbers = std::vector<std::pair<VELK_NUM_ID, int>>;
    // Not explicit and with a default for each argument, so the case tables can write settings as
    // nested braces: attributes with text first, then enums, then numbers, then the callback.
    // Plain {} is an environment left entirely at its defaults.
    EnvSettings(Buffers b = {}, Enums e = {}, Numbers n = {}, const velk_password_callback *cb = nullptr)
        : buffers(std::move(b)), enums(std::move(e)), numbers(std::move(n)), callback(cb) {}
    Buffers buffers;
    Enums enums;
    Numbers numbers;
    // Borrowed, not copied: the callback and whatever its argument points to must outlive the
    // environment's use of them. Null means that no callback is set.
    const velk_password_callback *callback;
};

// Sets the attributes first and initialises last, because an initialised environment refuses them
// with VELK_INVALID_STATE (see AttributeRefusals). A refused attribute is recorded as a test
// failure but does not stop the function; the value returned is the code of the initialisation
// alone, which many cases expect to be an error.
int initialise(Environment &env, const EnvSettings &setup) {
    for (const auto &[id, text] : setup.buffers) {
        EXPECT_EQ(velk_attribute_set_buffer(env.h, id, text.c_str(), 0), 0) << id;
    }
    for (const auto &[id, value] : setup.enums) EXPECT_EQ(velk_attribute_set_enum(env.h, id, value), 0) << id;
    for (const auto &[id, value] : setup.numbers) {
        EXPECT_EQ(velk_attribute_set_numeric_value(env.h, id, value), 0) << id;
    }
    if (setup.callback != nullptr) {
        EXPECT_EQ(velk_attribute_set_callback(env.h, VELK_CB_KEY_PASSWORD, const_cast<velk_password_callback *>(setup.callback)),
                  0);
    }
    return velk_environment_init(env.h);
}

// A refusal comes back as "<refused>", so a test can tell it from an attribute that is readable
// but empty, such as the error text after a verification that found nothing wrong. The length is
// used as given, so binary values like the peer's DER certificate come through whole.
std::string read_text(velk_handle h, VELK_BUF_ID id) {
    char *text = nullptr;
    int length = -1;
    if (velk_attribute_get_buffer(h, id, &text, &length) != 0) return "<refused>";
    return std::string(text, static_cast<size_t>(length));
}

// Refusals read as -1. The values compared here (verification results, protocol versions and
// bounds) are zero or above, so a refusal can't pass for one of them.
int read_number(velk_handle h, VELK_NUM_ID id) {
    int value = -1;
    return velk_attribute_get_numeric_value(h, id, &value) == 0 ? value : -1;
}

// One handshake of a new secure socket of env with peer (already started),
// to host; the socket stays open in soc for the caller to read.
int connect(const Environment &env, PeerServer &peer, Socket &soc, const char *host = "localhost",
            const char *label = nullptr) {
    // A fresh socket gets its descriptor, host and label before the handshake starts. An empty
    // host leaves no name to check, and a null label leaves the choice of client certificate to
    // the environment. The caller must keep env and peer alive as long as it reads from soc.
    EXPECT_EQ(velk_secure_soc_open(env.h, &soc.h), 0);
    EXPECT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, peer.client_fd()), 0);
    EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, host, 0), 0);
    if (label != nullptr) {
        EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_KEYRING_LABEL, label, 0), 0);
    }
    int rc = velk_secure_soc_init(soc.h);
    // OpenSSL keeps its errors in a queue per thread, and an entry left behind could be taken for
    // the cause of a later, unrelated call's failure. Peeking leaves the queue as it is, and the
    // check holds for failed handshakes too.
    EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left empty";
    // A peer still reading after a failure sees the end.
    if (rc != 0) shutdown(peer.client_fd(), SHUT_RDWR);
    return rc;
}

class PemTest : public ::testing::Test {
protected:
    // Saves the two variables before changing them, then loads the CAs with their keys, which the
    // tests use to sign certificates, CRLs and OCSP responses of their own. A failed assertion
    // here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        ASSERT_FALSE(dir_.path.empty());
        // The system's store, as far as these tests see it: files of their own.
        for (const char *name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char *value = std::getenv(name);
            // The value is copied, since the pointer from getenv may not survive the setenv calls
            // that follow. nullopt records a variable that was not set, which is different from
            // one set to an empty string.
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        system_store("", "");
        ca_ = read_cert(pki_file("ca.pem"));
        ca_key_ = read_pkey(pki_file("ca.key"));
        other_ca_ = read_cert(pki_file("other-ca.pem"));
        other_ca_key_ = read_pkey(pki_file("other-ca.key"));
        good_ = read_cert(pki_file("server-good.pem"));
        ASSERT_TRUE(ca_ && ca_key_ && other_ca_ && other_ca_key_ && good_);
    }
    // Environment variables belong to the whole process, so they are put back for whatever test
    // runs next. GoogleTest calls this after a failed SetUp too; if that failed before anything
    // was saved, the loop has nothing to do.
    void TearDown() override {
        for (const auto &[name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                // A variable that did not exist before is removed again; setting it to "" would
                // not restore the earlier state.
                unsetenv(name);
            }
        }
    }
    // Points the system's trust store at file and dir of the test's own
    // directory (names that do not exist when empty).
    void system_store(const std::string &file, const std::string &dir) {
        // Both variables are set in each call, even for an empty argument: left unset, OpenSSL
        // would fall back to its built-in paths and the result would depend on the machine. The
        // names used instead lie in the test's own directory, where nothing creates them.
        setenv("SSL_CERT_FILE", file.empty() ? dir_.file("no-system-file.pem").c_str() : file.c_str(), 1);
        setenv("SSL_CERT_DIR", dir.empty() ? dir_.file("no-system-dir").c_str() : dir.c_str(), 1);
    }
    // Stores bytes under name in the test's directory and returns the full path, ready to use as
    // the value of a file attribute.
    std::string keep(const char *name, const std::string &bytes) {
        write_file(dir_.file(name), bytes, 0600);
        return dir_.file(name);
    }

    ScratchDir dir_;
    // The names and the values they had before SetUp, in the order they were saved; an empty
    // optional means the variable was not set.
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
    Cert ca_, other_ca_, good_;
    Key ca_key_, other_ca_key_;
};

// A peer showing the chain of the PEM file chain (of the test PKI), with the
// PKI's server key, accepting the handshake.
void show(PeerServer &peer, const char *chain) {
    // The certificate is loaded before the key, and OpenSSL then checks the key against it. One
    // key, leaf.key, serves each chain passed here, so a chain made for a different key would fail
    // the second expectation.
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(peer.context(), pki_file(chain).c_str()), 1) << chain;
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(peer.context(), pki_file("leaf.key").c_str(), SSL_FILETYPE_PEM), 1);
}

// ---- Verification modes ----------------------------------------------------------------

TEST_F(PemTest, RequireCertModesAgainstGoodUntrustedAndWrongHostCertificates) {
    struct Server {
        const char *chain;
        long verify_result;  // what the verification finds (with the host checked)
    } servers[] = {
        {"server-good.pem", X509_V_OK},
        {"server-other-ca.pem", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"server-wrong-host.pem", X509_V_ERR_HOSTNAME_MISMATCH},
    };
    // The codes stand in the order of the servers above. Take server-wrong-host.pem: under TRY and
    // DEMAND the handshake fails with VELK_ERROR_BAD_PEER; under ALLOW it succeeds, but the
    // verification result still reports the host name mismatch; under NEVER it succeeds and the
    // result is X509_V_OK.
    struct Mode {
        VELK_ENUM_VALUE mode;
        int codes[3];  // of the handshake with each server above
    } modes[] = {
        {VELK_REQUIRE_CERT_NEVER, {0, 0, 0}},
        {VELK_REQUIRE_CERT_ALLOW, {0, 0, 0}},
        {VELK_REQUIRE_CERT_TRY, {0, VELK_ERROR_CERT_VALIDATION, VELK_ERROR_BAD_PEER}},
        {VELK_REQUIRE_CERT_DEMAND, {0, VELK_ERROR_CERT_VALIDATION, VELK_ERROR_BAD_PEER}},
    };
    for (const Mode &m : modes) {
        Environment env;
        ASSERT_EQ(initialise(env, {{{VELK_CA_FILE, pki_file("ca.pem")}}, {{VELK_REQUIRE_CERT, m.mode}}}), 0);
        // Starts out as a value that is none of the modes, so the comparison below also shows that
        // the getter wrote to it.
        VELK_ENUM_VALUE read = VELK_PROTOCOL_SSLV2_OFF;
        EXPECT_EQ(velk_attribute_get_enum(env.h, VELK_REQUIRE_CERT, &read), 0);
        EXPECT_EQ(read, m.mode);
        for (size_t i = 0; i < 3; i++) {
            const Server &server = servers[i];
            const std::string name = std::string(server.chain) + " under mode " + std::to_string(m.mode);
            PeerServer peer;
            show(peer, server.chain);
            // The callback runs on the peer's side while the test goes on, so the string they
            // share is guarded. It is declared before the peer starts because the callback refers
            // to it.
            std::mutex mutex;
            std::string cipher;
            peer.start([&](SSL *ssl, int) {
                std::lock_guard<std::mutex> lock(mutex);
                cipher = SSL_get_cipher_name(ssl);
            });
            Socket soc;
            EXPECT_EQ(connect(env, peer, soc), m.codes[i]) << name;
            // NEVER checks no host name, and lets OpenSSL's chain result stand.
            long expected = m.mode == VELK_REQUIRE_CERT_NEVER && server.verify_result == X509_V_ERR_HOSTNAME_MISMATCH
                                ? X509_V_OK
                                : server.verify_result;
            EXPECT_EQ(read_number(soc.h, VELK_VERIFY_RESULT), expected) << name;
            EXPECT_EQ(read_text(soc.h, VELK_VERIFY_ERROR_TEXT),
                      expected == X509_V_OK ? "" : X509_verify_cert_error_string(expected))
                << name;
            // The peer's certificate is compared byte for byte with the first one in the chain
            // file. EXPECT_TRUE around the comparison keeps raw DER out of the failure message.
            Cert shown = read_cert(pki_file(server.chain));
            EXPECT_TRUE(read_text(soc.h, VELK_PEER_CERT) == der_of(shown.get()))
                << name << ": the DER of the certificate shown, also after a failure";
            // Waits until the peer's callback is done. Without this the suite's name could still
            // be empty when it is compared below, since the client's handshake may return before
            // the server's side has run the callback.
            peer.join();
            // After a failed handshake the verification result, its text and the peer's
            // certificate can still be read, as checked above, but the attributes of an
            // established connection are refused.
            if (m.codes[i] != 0) {
                EXPECT_EQ(read_text(soc.h, VELK_PROTOCOL_NAME), "<refused>") << name;
                continue;
            }
            // Either version will do, as the system's policy may rule one out; what counts is that
            // the number and the name agree with each other.
            const int version = read_number(soc.h, VELK_PROTOCOL_VERSION);
            EXPECT_TRUE(version == TLS1_2_VERSION || version == TLS1_3_VERSION) << name;
            EXPECT_EQ(read_text(soc.h, VELK_PROTOCOL_NAME), version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2") << name;
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(read_text(soc.h, VELK_CIPHER_NAME), cipher) << name << ": the suite the server chose";
        }
    }
}

// VELK_REQUIRE_SAN: a certificate that names the host only in its
// subject never passes the host check; without a host name to check, TRY
// and DEMAND still want a subject alternative name.
TEST_F(PemTest, RequireSanWithoutHostName) {
    // The bare certificate is issued by the CA the client relies on and carries the name localhost
    // in its subject alone. Its chain is therefore in order, and the missing alternative name is
    // the one thing left to object to.
    Key key = read_pkey(pki_file("leaf.key"));
    Cert bare = issue("localhost", "", "serverAuth", 7001, key.get(), ca_.get(), ca_key_.get());
    ASSERT_TRUE(bare);
    const std::string bare_file = keep("bare.pem", pem_of(bare.get()));
    // "bare" is a marker for the certificate made above, not a file of the test PKI.
    // VELK_REQUIRE_SAN matters only as far as VELK_REQUIRE_CERT lets failures count: DEMAND with
    // DEMAND refuses the bare certificate, while ALLOW or NEVER with DEMAND accepts it.
    struct Case {
        VELK_ENUM_VALUE require_cert, require_san;
        const char *chain;
        int expected;
    } cases[] = {
        {VELK_REQUIRE_CERT_DEMAND, VELK_REQUIRE_CERT_NEVER, "bare", 0},
        {VELK_REQUIRE_CERT_DEMAND, VELK_REQUIRE_CERT_ALLOW, "bare", 0},
        {VELK_REQUIRE_CERT_DEMAND, VELK_REQUIRE_CERT_TRY, "bare", VELK_ERROR_BAD_PEER},
        {VELK_REQUIRE_CERT_DEMAND, VELK_REQUIRE_CERT_DEMAND, "bare", VELK_ERROR_BAD_PEER},
        {VELK_REQUIRE_CERT_DEMAND, VELK_REQUIRE_CERT_DEMAND, "server-good.pem", 0},
        {VELK_REQUIRE_CERT_ALLOW, VELK_REQUIRE_CERT_DEMAND, "bare", 0},
        {VELK_REQUIRE_CERT_NEVER, VELK_REQUIRE_CERT_DEMAND, "bare", 0},
    };
    for (const Case &c : cases) {
        const std::string name = std::string(c.chain) + " " + std::to_string(c.require_cert) + "/" +
                                 std::to_string(c.require_san);
        Environment env;
        ASSERT_EQ(initialise(env, {{{VELK_CA_FILE, pki_file("ca.pem")}},
                                   {{VELK_REQUIRE_CERT, c.require_cert}, {VELK_REQUIRE_SAN, c.require_san}}}),
                  0);
        PeerServer peer;
        if (std::string(c.chain) == "bare") {
            ASSERT_EQ(SSL_CTX_use_certificate_chain_file(peer.context(), bare_file.c_str()), 1);
            ASSERT_EQ(SSL_CTX_use_PrivateKey(peer.context(), key.get()), 1);
        } else {
            show(peer, c.chain);
        }
        peer.start([](SSL *, int) {});
        Socket soc;
        // The empty host name switches the host check off, so the expected code depends on the two
        // settings and the certificate alone.
        EXPECT_EQ(connect(env, peer, soc, ""), c.expected) << name;
    }
}

// ---- Trust sources ------------------------------------------------------------------------

TEST_F(PemTest, TrustFromCaFilesHashedDirectoriesAndTheSystemStore) {
    const std::string hashed = dir_.file("hashed");
    fill_hashed_dir(hashed, {ca_.get()}, {});
    const std::string other_hashed = dir_.file("other-hashed");
    fill_hashed_dir(other_hashed, {other_ca_.get()}, {});
    const std::string system_copy = keep("system-copy.pem", pem_of(ca_.get()));
    const std::string not_pem = keep("not.pem", "no certificate here\n");
    const std::string ca = pki_file("ca.pem"), other = pki_file("other-ca.pem");
    // Where init is an error, no handshake follows and the last two numbers are mere fillers. The
    // default for the system's store is AUTO, under which a CA file shuts it out: with
    // other-ca.pem as CA file and the test CA in the system's store, server-good.pem fails
    // validation, and it passes once VELK_SYSTEM_TRUST is ON.
    struct Case {
        const char *name;
        EnvSettings setup;
        std::string system_file, system_dir;  // the system's store as the case sees it
        int init;
        int good, other_ca;  // handshakes with server-good.pem and server-other-ca.pem
    } cases[] = {
        {"CA file", {{{VELK_CA_FILE, ca}}}, "", "", 0, 0, VELK_ERROR_CERT_VALIDATION},
        {"CA file of another CA", {{{VELK_CA_FILE, other}}}, "", "", 0, VELK_ERROR_CERT_VALIDATION, 0},
        {"hashed directory", {{{VELK_CA_DIR, hashed}}}, "", "", 0, 0, VELK_ERROR_CERT_VALIDATION},
        {"CA file and hashed directory", {{{VELK_CA_FILE, other}, {VELK_CA_DIR, hashed}}}, "", "", 0, 0, 0},
        {"key database and CA file", {{{VELK_KEYRING_FILE, pki_file("client.kdb")},
                                       {VELK_KEYRING_PW, qorldap_test::TestPki::kdb_password()},
                                       {VELK_CA_FILE, other}}},
         "", "", 0, 0, 0},
        {"system store by SSL_CERT_FILE", {}, system_copy, "", 0, 0, VELK_ERROR_CERT_VALIDATION},
        {"system store by SSL_CERT_DIR", {}, "", hashed, 0, 0, VELK_ERROR_CERT_VALIDATION},
        {"system store left out beside a CA file", {{{VELK_CA_FILE, other}}}, system_copy, "", 0,
         VELK_ERROR_CERT_VALIDATION, 0},
        {"system store beside a CA file when on",
         {{{VELK_CA_FILE, other}}, {{VELK_SYSTEM_TRUST, VELK_SYSTEM_TRUST_ON}}}, system_copy, "", 0, 0, 0},
        {"system store off", {{}, {{VELK_SYSTEM_TRUST, VELK_SYSTEM_TRUST_OFF}}}, system_copy, hashed, 0,
         VELK_ERROR_CERT_VALIDATION, VELK_ERROR_CERT_VALIDATION},
        {"empty system store", {}, "", other_hashed, 0, VELK_ERROR_CERT_VALIDATION, 0},
        {"missing CA file", {{{VELK_CA_FILE, dir_.file("missing.pem")}}}, "", "", VELK_ERROR_PEM_FILE, 0, 0},
        {"CA file that is no PEM", {{{VELK_CA_FILE, not_pem}}}, "", "", VELK_ERROR_PEM_FILE, 0, 0},
        {"CA directory that is a file", {{{VELK_CA_DIR, ca}}}, "", "", VELK_ERROR_PEM_FILE, 0, 0},
        {"missing CA directory", {{{VELK_CA_DIR, dir_.file("missing")}}}, "", "", VELK_ERROR_PEM_FILE, 0, 0},
    };
    for (const Case &c : cases) {
        // Has to come before the environment is initialised, and stays unchanged during its
        // handshakes, so the case holds no matter at which of these points the variables are read.
        system_store(c.system_file, c.system_dir);
        Environment env;
        ASSERT_EQ(initialise(env, c.setup), c.init) << c.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
        if (c.init != 0) continue;
        // Each environment meets both servers, so a case shows not just which CA its sources let
        // in but also that the other one is kept out. An environment serves two handshakes in a
        // row, each with a new peer and socket.
        for (auto [chain, expected] : {std::pair{"server-good.pem", c.good}, std::pair{"server-other-ca.pem", c.other_ca}}) {
            PeerServer peer;
            show(peer, chain);
            peer.start([](SSL *, int) {});
            Socket soc;
            EXPECT_EQ(connect(env, peer, soc), expected) << c.name << ", " << chain;
        }
    }
    // The files that were read are named back; the directory's too.
    Environment env;
    ASSERT_EQ(initialise(env, {{{VELK_CA_FILE, ca}, {VELK_CA_DIR, hashed}}}), 0);
    EXPECT_EQ(read_text(env.h, VELK_CA_FILE), ca);
    EXPECT_EQ(read_text(env.h, VELK_CA_DIR), hashed);
}

// ---- Client certificates from PEM -------------------------------------------------------------

struct PasswordAnswer {
    std::string password;
    bool give_up = false;
    // Counts the calls, those answered with a refusal included. The callback gets at it through
    // its void pointer, so the object must stay in place while an environment may still ask.
    std::atomic<int> asked{0};
};

// Returns the password's length, or -1 when it gives up or the password does not fit. No
// terminating zero is written, so a password of exactly size characters still fits. The count goes
// up first, so giving up registers as having been asked.
int answer_password(char *buffer, int size, void *arg) {
    PasswordAnswer *a = static_cast<PasswordAnswer *>(arg);
    a->asked++;
    if (a->give_up || static_cast<int>(a->password.size()) > size) return -1;
    std::memcpy(buffer, a->password.data(), a->password.size());
    return static_cast<int>(a->password.size());
}

TEST_F(PemTest, ClientCertificatesFromPemFiles) {
    const std::string cert = pki_file("client.pem");
    Key client_key = read_pkey(pki_file("client.key"));
    ASSERT_TRUE(client_key);
    BIO *bio = BIO_new(BIO_s_mem());
    // With no key string and no callback, OpenSSL takes the last argument as a zero-terminated
    // password, so the key is encrypted under "key-secret", the password the right cases supply.
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, client_key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                       const_cast<char *>("key-secret")),
              1);
    const std::string encrypted = keep("encrypted.key", bio_text(bio));
    // One file with the certificate followed by its plain key, for the case that sets
    // VELK_CERT_FILE without VELK_KEY_FILE: the key is then expected to be found beside the
    // certificate.
    const std::string both = keep("both.pem", [&] {
        std::FILE *f = std::fopen(cert.c_str(), "r");
        std::string text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
        std::FILE *k = std::fopen(pki_file("client.key").c_str(), "r");
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, k)) > 0;) text.append(buffer, n);
        std::fclose(k);
        return text;
    }());
    const std::string not_pem = keep("not.pem", "no key here\n");
    PasswordAnswer right{"key-secret"}, wrong{"not-the-secret"}, giving_up{"", true};
    // Each callback carries a pointer to its own answer, which is how the test can tell afterwards
    // which of the three was asked.
    const velk_password_callback right_cb{answer_password, &right}, wrong_cb{answer_password, &wrong},
        giving_up_cb{answer_password, &giving_up};

    const std::string ca = pki_file("ca.pem");
    // A wrong password, a callback that gives up and no password at all share one code,
    // VELK_ERROR_BAD_KEY_PASSWORD, whereas a file without usable PEM gives VELK_ERROR_PEM_FILE. In
    // the case where the password wins, the callback with the wrong answer is installed, yet
    // initialisation succeeds and asked is null: it must not be called.
    struct Case {
        const char *name;
        EnvSettings setup;
        int init;
        PasswordAnswer *asked;  // the callback that must have been asked, if any
    } cases[] = {
        {"plain key", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, pki_file("client.key")}}}, 0, nullptr},
        {"key in the certificate file", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, both}}}, 0, nullptr},
        {"encrypted key, password", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, encrypted},
                                      {VELK_KEY_PW, "key-secret"}}}, 0, nullptr},
        {"encrypted key, callback", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, encrypted}}, {}, {},
                                     &right_cb}, 0, &right},
        {"encrypted key, the password wins over the callback",
         {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, encrypted}, {VELK_KEY_PW, "key-secret"}}, {}, {},
          &wrong_cb}, 0, nullptr},
        {"encrypted key, wrong password", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, encrypted},
                                            {VELK_KEY_PW, "not-the-secret"}}}, VELK_ERROR_BAD_KEY_PASSWORD, nullptr},
        {"encrypted key, wrong callback", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, encrypted}},
                                           {}, {}, &wrong_cb}, VELK_ERROR_BAD_KEY_PASSWORD, &wrong},
        {"encrypted key, callback gives up", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, encrypted}},
                                              {}, {}, &giving_up_cb}, VELK_ERROR_BAD_KEY_PASSWORD, &giving_up},
        {"encrypted key, no password", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, encrypted}}},
         VELK_ERROR_BAD_KEY_PASSWORD, nullptr},
        {"key of another certificate", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, pki_file("leaf.key")}}},
         VELK_ERROR_KEY_MISMATCH, nullptr},
        {"missing certificate file", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, dir_.file("missing.pem")},
                                       {VELK_KEY_FILE, pki_file("client.key")}}}, VELK_ERROR_PEM_FILE, nullptr},
        {"key file that is no PEM", {{{VELK_CA_FILE, ca}, {VELK_CERT_FILE, cert}, {VELK_KEY_FILE, not_pem}}},
         VELK_ERROR_PEM_FILE, nullptr},
        {"key file without certificate file", {{{VELK_CA_FILE, ca}, {VELK_KEY_FILE, pki_file("client.key")}}},
         VELK_ERROR_PEM_FILE, nullptr},
    };
    for (const Case &c : cases) {
        // The answers are shared by all cases, so the counts start at zero for each; a count left
        // from an earlier case would look like a call in this one.
        for (PasswordAnswer *a : {&right, &wrong, &giving_up}) a->asked = 0;
        Environment env;
        ASSERT_EQ(initialise(env, c.setup), c.init) << c.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
        for (PasswordAnswer *a : {&right, &wrong, &giving_up}) {
            // Checks both directions at once: the callback named by the case was asked at least
            // once and the other two not at all. A null asked means that all three counts must
            // still be zero.
            EXPECT_EQ(a->asked > 0, a == c.asked) << c.name;
        }
        if (c.init != 0) continue;
        // A server that demands a client certificate from the test CA.
        PeerServer peer;
        ASSERT_EQ(SSL_CTX_load_verify_locations(peer.context(), ca.c_str(), nullptr), 1);
        SSL_CTX_set_verify(peer.context(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        std::mutex mutex;
        std::string subject;
        peer.start([&](SSL *ssl, int) {
            X509 *client = SSL_get0_peer_certificate(ssl);
            char text[256] = "";
            if (client != nullptr) X509_NAME_oneline(X509_get_subject_name(client), text, sizeof text);
            std::lock_guard<std::mutex> lock(mutex);
            subject = text;
        });
        Socket soc;
        EXPECT_EQ(connect(env, peer, soc), 0) << c.name;
        // The client's own success is not enough here: in TLS 1.3 a client can finish its
        // handshake before the server has judged its certificate. What counts is the subject the
        // server saw, which is there once the peer is joined; had the server refused, the text
        // would still be empty.
        peer.join();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(subject, "/CN=qorldap client") << c.name;
    }
}

// The certificate of the PEM files goes out unless the socket names one of
// the key database by its label.
TEST_F(PemTest, AKeyDatabaseLabelWinsOverThePemCertificate) {
    Key key = read_pkey(pki_file("client.key"));
    // Issued for the same key as the database's client certificate but with a different name, so
    // the subject the server sees tells which of the two was sent.
    Cert pem_client = issue("pem client", "", "clientAuth", 7002, key.get(), ca_.get(), ca_key_.get());
    ASSERT_TRUE(pem_client);
    const std::string cert = keep("pem-client.pem", pem_of(pem_client.get()));
    Environment env;
    ASSERT_EQ(initialise(env, {{{VELK_KEYRING_FILE, pki_file("client.kdb")},
                                {VELK_KEYRING_PW, qorldap_test::TestPki::kdb_password()},
                                {VELK_CERT_FILE, cert},
                                {VELK_KEY_FILE, pki_file("client.key")}}}),
              0);
    // The null label makes connect set no label at all, and the PEM certificate is expected. With
    // the database's label the certificate stored there goes out instead, from the very same
    // environment.
    for (auto [label, expected] : {std::pair<const char *, const char *>{nullptr, "/CN=pem client"},
                                   std::pair<const char *, const char *>{qorldap_test::TestPki::client_label(),
                                                                         "/CN=qorldap client"}}) {
        PeerServer peer;
        ASSERT_EQ(SSL_CTX_load_verify_locations(peer.context(), pki_file("ca.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(peer.context(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        std::mutex mutex;
        std::string subject;
        peer.start([&](SSL *ssl, int) {
            char text[256] = "";
            X509_NAME_oneline(X509_get_subject_name(SSL_get0_peer_certificate(ssl)), text, sizeof text);
            std::lock_guard<std::mutex> lock(mutex);
            subject = text;
        });
        Socket soc;
        EXPECT_EQ(connect(env, peer, soc, "localhost", label), 0);
        peer.join();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(subject, expected);
    }
}

// ---- Revocation by CRL ----------------------------------------------------------------------------

TEST_F(PemTest, CrlChecksOfTheServerAndTheChain) {
    // Points into good_, so it is not freed here, unlike other_serial, which belongs to the test
    // and is released once the CRLs have copied it.
    const ASN1_INTEGER *good_serial = X509_get0_serialNumber(good_.get());
    ASN1_INTEGER *other_serial = ASN1_INTEGER_new();
    ASN1_INTEGER_set(other_serial, 4243);
    const std::string revoking = keep("revoking.crl", make_crl(ca_.get(), ca_key_.get(), {good_serial}));
    const std::string clean = keep("clean.crl", make_crl(ca_.get(), ca_key_.get(), {other_serial}));
    // Lists the serial of the good certificate, but under another issuer. A CRL speaks only for
    // certificates of its own issuer, so the case expects VELK_ERROR_CRL_MISSING and not a
    // revocation.
    const std::string of_other_ca = keep("other.crl", make_crl(other_ca_.get(), other_ca_key_.get(), {good_serial}));
    ASN1_INTEGER_free(other_serial);
    const std::string hashed = dir_.file("hashed");
    fill_hashed_dir(hashed, {ca_.get()}, {make_crl(ca_.get(), ca_key_.get(), {good_serial})});
    const std::string not_pem = keep("not.crl", "no CRL here\n");
    const std::string ca = pki_file("ca.pem");
    // A CRL file is read even when no check is asked for, so a missing one already fails the
    // initialisation. With checks on, finding no CRL for the issuer is an error as well. Under
    // ALLOW the handshake with the revoked certificate succeeds, but the result still reads
    // X509_V_ERR_CERT_REVOKED. After a failed initialisation the last two values are not looked
    // at.
    struct Case {
        const char *name;
        EnvSettings setup;
        int init, handshake;
        long verify_result;
    } cases[] = {
        {"revoked", {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, revoking}}, {{VELK_CRL_CHECK, VELK_CRL_PEER}}}, 0,
         VELK_ERROR_CERT_REVOKED, X509_V_ERR_CERT_REVOKED},
        {"good", {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, clean}}, {{VELK_CRL_CHECK, VELK_CRL_PEER}}}, 0, 0, X509_V_OK},
        {"good, the whole chain", {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, clean}}, {{VELK_CRL_CHECK, VELK_CRL_ALL}}}, 0,
         0, X509_V_OK},
        {"revoked, the whole chain", {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, revoking}}, {{VELK_CRL_CHECK, VELK_CRL_ALL}}},
         0, VELK_ERROR_CERT_REVOKED, X509_V_ERR_CERT_REVOKED},
        {"revoked, not checked", {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, revoking}}}, 0, 0, X509_V_OK},
        {"revoked, but allowed",
         {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, revoking}},
          {{VELK_CRL_CHECK, VELK_CRL_PEER}, {VELK_REQUIRE_CERT, VELK_REQUIRE_CERT_ALLOW}}},
         0, 0, X509_V_ERR_CERT_REVOKED},
        {"no CRL", {{{VELK_CA_FILE, ca}}, {{VELK_CRL_CHECK, VELK_CRL_PEER}}}, 0, VELK_ERROR_CRL_MISSING,
         X509_V_ERR_UNABLE_TO_GET_CRL},
        {"only a CRL of another CA", {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, of_other_ca}}, {{VELK_CRL_CHECK, VELK_CRL_PEER}}},
         0, VELK_ERROR_CRL_MISSING, X509_V_ERR_UNABLE_TO_GET_CRL},
        {"revoked by a CRL of the hashed directory", {{{VELK_CA_DIR, hashed}}, {{VELK_CRL_CHECK, VELK_CRL_PEER}}}, 0,
         VELK_ERROR_CERT_REVOKED, X509_V_ERR_CERT_REVOKED},
        {"CRL file that is no PEM", {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, not_pem}}, {{VELK_CRL_CHECK, VELK_CRL_PEER}}},
         VELK_ERROR_PEM_FILE, 0, X509_V_OK},
        {"missing CRL file", {{{VELK_CA_FILE, ca}, {VELK_CRL_FILE, dir_.file("missing.crl")}}}, VELK_ERROR_PEM_FILE, 0,
         X509_V_OK},
    };
    for (const Case &c : cases) {
        Environment env;
        ASSERT_EQ(initialise(env, c.setup), c.init) << c.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
        if (c.init != 0) continue;
        // The peer keeps the certificate its context already has; the revoked cases depend on that
        // being the one whose serial the CRLs list.
        PeerServer peer;
        peer.start([](SSL *, int) {});
        Socket soc;
        EXPECT_EQ(connect(env, peer, soc), c.handshake) << c.name;
        EXPECT_EQ(read_number(soc.h, VELK_VERIFY_RESULT), c.verify_result) << c.name;
        EXPECT_EQ(read_text(soc.h, VELK_VERIFY_ERROR_TEXT),
                  c.verify_result == X509_V_OK ? "" : X509_verify_cert_error_string(c.verify_result))
            << c.name;
    }
}

// ---- Stapled OCSP responses ------------------------------------------------------------------------

// What a server staples: its response (empty: none), and whether the
// client asked for one.
struct Staple {
    std::string response;
    // Set on the peer's side and read by the test, hence atomic.
    std::atomic<bool> asked{false};
};

// OpenSSL calls this on the server only when the client's hello asks for a certificate status, so
// being called at all is the sign that the client asked.
int staple_response(SSL *ssl, void *arg) {
    Staple *s = static_cast<Staple *>(arg);
    s->asked = true;
    // The handshake goes on without a staple, just as with a server that has none to offer.
    if (s->response.empty()) return SSL_TLSEXT_ERR_NOACK;
    // The SSL object takes ownership of the buffer and frees it with OpenSSL's allocator, so it
    // must be given a copy from that allocator and not the string's own memory.
    unsigned char *copy = static_cast<unsigned char *>(OPENSSL_memdup(s->response.data(), s->response.size()));
    if (copy == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(s->response.size()));
    return SSL_TLSEXT_ERR_OK;
}

TEST_F(PemTest, StapledOcspResponses) {
    Cert wrong_host = read_cert(pki_file("server-wrong-host.pem"));
    ASSERT_TRUE(wrong_host);
    X509 *leaf = good_.get();
    const std::string good = make_ocsp(leaf, ca_.get(), V_OCSP_CERTSTATUS_GOOD, ca_.get(), ca_key_.get());
    const std::string revoked = make_ocsp(leaf, ca_.get(), V_OCSP_CERTSTATUS_REVOKED, ca_.get(), ca_key_.get());
    const std::string unknown = make_ocsp(leaf, ca_.get(), V_OCSP_CERTSTATUS_UNKNOWN, ca_.get(), ca_key_.get());
    const std::string expired = make_ocsp(leaf, ca_.get(), V_OCSP_CERTSTATUS_GOOD, ca_.get(), ca_key_.get(), -600);
    // Names the right certificate and issuer, but the signature comes from the other CA, which the
    // client has not been told to rely on.
    const std::string forged =
        make_ocsp(leaf, ca_.get(), V_OCSP_CERTSTATUS_GOOD, other_ca_.get(), other_ca_key_.get());
    // Properly signed by the right CA, but the id inside is that of a different certificate, so it
    // says nothing about the one the server shows.
    const std::string of_another =
        make_ocsp(wrong_host.get(), ca_.get(), V_OCSP_CERTSTATUS_GOOD, ca_.get(), ca_key_.get());
    // An outer response with the status "try later" and no basic response inside: it can be
    // decoded, but there is no certificate status to be read from it.
    const std::string failed = [] {
        OCSP_RESPONSE *r = OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
        unsigned char *der = nullptr;
        int n = i2d_OCSP_RESPONSE(r, &der);
        std::string bytes(reinterpret_cast<char *>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        OCSP_RESPONSE_free(r);
        return bytes;
    }();
    const VELK_ENUM_VALUE kOff = VELK_OCSP_STAPLING_OFF, kCheck = VELK_OCSP_STAPLING_CHECK,
                          kRequire = VELK_OCSP_STAPLING_REQUIRE;
    // CHECK and REQUIRE differ where the server gives no clear answer: no staple, or the status
    // "unknown", passes under CHECK and fails under REQUIRE. A response that is present but
    // doesn't verify fails already under CHECK. The last two cases replace the default DEMAND:
    // ALLOW lets the handshake succeed but keeps the revocation in the result, and NEVER leaves
    // X509_V_OK.
    struct Case {
        const char *name;
        VELK_ENUM_VALUE stapling;
        const std::string *response;  // nullptr: none
        int expected;
        long verify_result;
        VELK_ENUM_VALUE require_cert = VELK_REQUIRE_CERT_DEMAND;
    } cases[] = {
        {"good", kCheck, &good, 0, X509_V_OK},
        {"revoked", kCheck, &revoked, VELK_ERROR_CERT_REVOKED, X509_V_ERR_CERT_REVOKED},
        {"none", kCheck, nullptr, 0, X509_V_OK},
        {"unknown", kCheck, &unknown, 0, X509_V_OK},
        {"expired", kCheck, &expired, VELK_ERROR_OCSP, X509_V_ERR_OCSP_VERIFY_FAILED},
        {"signed by another CA", kCheck, &forged, VELK_ERROR_OCSP, X509_V_ERR_OCSP_VERIFY_FAILED},
        {"of another certificate", kCheck, &of_another, VELK_ERROR_OCSP, X509_V_ERR_OCSP_VERIFY_FAILED},
        {"no successful response", kCheck, &failed, VELK_ERROR_OCSP, X509_V_ERR_OCSP_VERIFY_FAILED},
        {"required, good", kRequire, &good, 0, X509_V_OK},
        {"required, none", kRequire, nullptr, VELK_ERROR_OCSP, X509_V_ERR_OCSP_VERIFY_NEEDED},
        {"required, unknown", kRequire, &unknown, VELK_ERROR_OCSP, X509_V_ERR_OCSP_CERT_UNKNOWN},
        {"revoked, not asked for", kOff, &revoked, 0, X509_V_OK},
        {"revoked, but allowed", kRequire, &revoked, 0, X509_V_ERR_CERT_REVOKED, VELK_REQUIRE_CERT_ALLOW},
        {"revoked, nothing checked", kRequire, &revoked, 0, X509_V_OK, VELK_REQUIRE_CERT_NEVER},
    };
    // The two versions carry the staple differently: TLS 1.2 has a message of its own for it, TLS
    // 1.3 puts it in an extension of the certificate message. Each case is therefore run at both.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        const std::string at = version == TLS1_2_VERSION ? " at TLS 1.2" : " at TLS 1.3";
        if (policy_skips_case("stapled OCSP responses" + at, tls_policy_refuses_version(version))) continue;
        for (const Case &c : cases) {
            const std::string name = c.name + at;
            Environment env;
            ASSERT_EQ(initialise(env, {{{VELK_CA_FILE, pki_file("ca.pem")}},
                                       {{VELK_OCSP_STAPLING, c.stapling}, {VELK_REQUIRE_CERT, c.require_cert}}}),
                      0);
            PeerServer peer;
            SSL_CTX_set_max_proto_version(peer.context(), version);
            Staple staple;
            if (c.response != nullptr) staple.response = *c.response;
            SSL_CTX_set_tlsext_status_cb(peer.context(), staple_response);
            // The context keeps this bare pointer, and staple is destroyed before peer because it
            // is declared after it. Joining the peer below ends its use of staple in time.
            SSL_CTX_set_tlsext_status_arg(peer.context(), &staple);
            peer.start([](SSL *, int) {});
            Socket soc;
            EXPECT_EQ(connect(env, peer, soc), c.expected) << name;
            peer.join();
            // The client should ask for a staple unless stapling is off or the certificate isn't
            // checked at all. REQUIRE together with NEVER therefore sends no request, which is why
            // the revoked response in that case has no effect.
            EXPECT_EQ(staple.asked, c.stapling != kOff && c.require_cert != VELK_REQUIRE_CERT_NEVER) << name;
            EXPECT_EQ(read_number(soc.h, VELK_VERIFY_RESULT), c.verify_result) << name;
            EXPECT_EQ(read_text(soc.h, VELK_VERIFY_ERROR_TEXT),
                      c.verify_result == X509_V_OK ? "" : X509_verify_cert_error_string(c.verify_result))
                << name;
        }
    }
}

// ---- Protocol versions, suites and groups --------------------------------------------------------

TEST_F(PemTest, ProtocolVersionBounds) {
    // A bound of 0 sets no limit. The case without a common version expects VELK_ERROR_UNSUPPORTED
    // and has 0 as its version. In the last case TLS 1.0 is accepted as a minimum, but the
    // connection still comes out at TLS 1.2.
    struct Case {
        const char *name;
        int min, max;      // the client's bounds
        int server_max;    // 0: the server's highest
        int expected;
        int version;       // negotiated
    } cases[] = {
        {"no bounds", 0, 0, 0, 0, TLS1_3_VERSION},
        {"at most TLS 1.2", 0, TLS1_2_VERSION, 0, 0, TLS1_2_VERSION},
        {"at least TLS 1.3, server of TLS 1.2", TLS1_3_VERSION, 0, TLS1_2_VERSION, VELK_ERROR_UNSUPPORTED, 0},
        {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, 0, 0, TLS1_3_VERSION},
        {"a minimum below TLS 1.2 is TLS 1.2", TLS1_VERSION, TLS1_2_VERSION, 0, 0, TLS1_2_VERSION},
    };
    for (const Case &c : cases) {
        // For the case that negotiates nothing, the policy is asked about TLS 1.2, the version its
        // server is held to.
        if (policy_skips_case(c.name, tls_policy_refuses_version(c.version != 0 ? c.version : TLS1_2_VERSION))) continue;
        Environment env;
        ASSERT_EQ(initialise(env, {{{VELK_CA_FILE, pki_file("ca.pem")}}, {},
                                   {{VELK_PROTOCOL_MIN, c.min}, {VELK_PROTOCOL_MAX, c.max}}}),
                  0)
            << c.name;
        // The bound is read back as it was set, not as it takes effect: a minimum of TLS1_VERSION
        // still reads as TLS1_VERSION.
        EXPECT_EQ(read_number(env.h, VELK_PROTOCOL_MIN), c.min) << c.name;
        PeerServer peer;
        if (c.server_max != 0) SSL_CTX_set_max_proto_version(peer.context(), c.server_max);
        peer.start([](SSL *, int) {});
        Socket soc;
        EXPECT_EQ(connect(env, peer, soc), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(read_number(soc.h, VELK_PROTOCOL_VERSION), c.version) << c.name;
        }
    }
    // Bounds that name no version offered.
    Environment env;
    // These are refused when they are set, before any initialisation. 0x0305 is one above TLS 1.3
    // (0x0304), and TLS 1.1 as a maximum would leave no version to offer, although a minimum that
    // low is accepted above.
    for (auto [id, value] : {std::pair{VELK_PROTOCOL_MAX, TLS1_1_VERSION}, std::pair{VELK_PROTOCOL_MIN, 0x0305},
                             std::pair{VELK_PROTOCOL_MAX, -1}, std::pair{VELK_PROTOCOL_MIN, 0x0200}}) {
        EXPECT_EQ(velk_attribute_set_numeric_value(env.h, id, value), VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE) << value;
    }
    // Each bound is valid by itself, so both setters succeed and the contradiction shows only at
    // initialisation, when the two are seen together. The environment can be reused, since the
    // refused values above left it uninitialised.
    EXPECT_EQ(initialise(env, {{}, {}, {{VELK_PROTOCOL_MIN, TLS1_3_VERSION}, {VELK_PROTOCOL_MAX, TLS1_2_VERSION}}}),
              VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE)
        << "a minimum above the maximum";
}

TEST_F(PemTest, CipherSuiteAndGroupSettings) {
    // The client's suites can mix both versions in one list, and the server's highest version
    // decides which part counts: with the same list a TLS 1.2 server ends up with the ECDHE suite
    // and a TLS 1.3 server with the ChaCha20 one. Unknown suites and unknown groups share one code
    // at initialisation; a server without a common group fails the handshake instead.
    struct Case {
        const char *name;
        const char *suites;  // VELK_CIPHER_SUITE, nullptr for none
        const char *groups;  // VELK_ECNAME, nullptr for none
        const char *needs;   // the suite the case negotiates, for the policy
        int version;         // of the server: its highest
        const char *server_groups;
        int init, handshake;
        const char *cipher;  // negotiated
        const char *group;   // negotiated (SN), nullptr: not checked
    } cases[] = {
        {"a TLS 1.3 suite", "TLS_AES_256_GCM_SHA384", nullptr, "TLS_AES_256_GCM_SHA384", TLS1_3_VERSION, nullptr, 0, 0,
         "TLS_AES_256_GCM_SHA384", nullptr},
        {"a TLS 1.2 suite", "ECDHE-RSA-AES128-GCM-SHA256", nullptr, "ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION,
         nullptr, 0, 0, "ECDHE-RSA-AES128-GCM-SHA256", nullptr},
        {"suites of both versions, TLS 1.2 server", "TLS_CHACHA20_POLY1305_SHA256:ECDHE-RSA-AES256-GCM-SHA384", nullptr,
         "ECDHE-RSA-AES256-GCM-SHA384", TLS1_2_VERSION, nullptr, 0, 0, "ECDHE-RSA-AES256-GCM-SHA384", nullptr},
        {"suites of both versions, TLS 1.3 server", "TLS_CHACHA20_POLY1305_SHA256:ECDHE-RSA-AES256-GCM-SHA384", nullptr,
         "TLS_CHACHA20_POLY1305_SHA256", TLS1_3_VERSION, nullptr, 0, 0, "TLS_CHACHA20_POLY1305_SHA256", nullptr},
        {"no such suite", "NO-SUCH-SUITE", nullptr, nullptr, 0, nullptr, VELK_ERROR_BAD_V3_CIPHER, 0, nullptr, nullptr},
        {"no such TLS 1.3 suite", "TLS_NO_SUCH_SUITE", nullptr, nullptr, 0, nullptr, VELK_ERROR_BAD_V3_CIPHER, 0, nullptr,
         nullptr},
        {"group P-256", nullptr, "P-256", "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, "X25519:P-256", 0, 0, nullptr,
         "prime256v1"},
        {"group X25519", nullptr, "X25519", "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, "P-384:X25519", 0, 0, nullptr,
         "X25519"},
        {"no group shared", nullptr, "X25519", "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, "P-384", 0,
         VELK_ERROR_NO_CIPHERS, nullptr, nullptr},
        {"no such group", nullptr, "no-such-group", nullptr, 0, nullptr, VELK_ERROR_BAD_V3_CIPHER, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // A null needs marks the cases that fail at initialisation, where nothing is negotiated
        // and the system's policy has no say.
        if (c.needs != nullptr && policy_skips_case(c.name, tls_policy_refuses_suite(c.needs))) continue;
        EnvSettings setup{{{VELK_CA_FILE, pki_file("ca.pem")}}};
        if (c.suites != nullptr) setup.buffers.emplace_back(VELK_CIPHER_SUITE, c.suites);
        if (c.groups != nullptr) setup.buffers.emplace_back(VELK_ECNAME, c.groups);
        Environment env;
        ASSERT_EQ(initialise(env, setup), c.init) << c.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
        if (c.init != 0) continue;
        if (c.suites != nullptr) {
            EXPECT_EQ(read_text(env.h, VELK_CIPHER_SUITE), c.suites);
        }
        PeerServer peer;
        SSL_CTX_set_max_proto_version(peer.context(), c.version);
        // Widens the server's choice for TLS 1.2, so that the suite is decided by what the client
        // offers; TLS 1.3 suites are set separately in OpenSSL and are not touched by this.
        SSL_CTX_set_cipher_list(peer.context(), "ALL");
        if (c.server_groups != nullptr) {
            // The server's list puts another group first in the two cases that succeed. With
            // "X25519:P-256" and a client limited to P-256, ending up with P-256 shows that the
            // client's setting took effect.
            ASSERT_EQ(SSL_CTX_set1_groups_list(peer.context(), c.server_groups), 1);
        }
        std::mutex mutex;
        std::string group;
        peer.start([&](SSL *ssl, int) {
            std::lock_guard<std::mutex> lock(mutex);
            // OpenSSL's short name for P-256 is prime256v1, which is why the table expects that
            // spelling.
            group = OBJ_nid2sn(SSL_get_negotiated_group(ssl));
        });
        Socket soc;
        // The environment's suites stand; cipher specs of the socket change nothing.
        ASSERT_EQ(velk_secure_soc_open(env.h, &soc.h), 0);
        if (c.suites != nullptr) {
            EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_V3_CIPHER_SPECS, "2F", 0), 0);
        }
        EXPECT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, peer.client_fd()), 0);
        EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, "localhost", 0), 0);
        const int rc = velk_secure_soc_init(soc.h);
        // Ends the stream for a peer that may still be reading after the failure; otherwise the
        // join below could wait for it.
        if (rc != 0) shutdown(peer.client_fd(), SHUT_RDWR);
        EXPECT_EQ(rc, c.handshake) << c.name;
        peer.join();
        if (rc != 0) continue;
        if (c.cipher != nullptr) {
            EXPECT_EQ(read_text(soc.h, VELK_CIPHER_NAME), c.cipher) << c.name;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (c.group != nullptr) {
            EXPECT_EQ(group, c.group) << c.name;
        }
    }
}

// Environment attributes of this kind are refused where they do not apply,
// with values they do not take, and after initialisation.
TEST_F(PemTest, AttributeRefusals) {
    // One environment stays uninitialised, so its setters judge the value itself, and the other is
    // initialised, so that its state is the reason for a refusal. The socket is opened but gets no
    // handshake, which the "before the handshake" cases need.
    Environment fresh, ready;
    ASSERT_EQ(initialise(ready, {{{VELK_CA_FILE, pki_file("ca.pem")}}}), 0);
    Socket soc;
    ASSERT_EQ(velk_secure_soc_open(ready.h, &soc.h), 0);
    char *text = nullptr;
    int length = 0, number = 0;
    VELK_ENUM_VALUE value;
    // The null argument is never followed: both calls that pass this callback are expected to be
    // refused.
    velk_password_callback cb{answer_password, nullptr};
    // The calls refer to the local variables above and run in the loop at the end, while those are
    // still in scope. Most entries expect the code of one call; those for the defaults turn a
    // comparison into 0 or -1 so that they fit the same table.
    struct Case {
        const char *name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"CA file after init", [&] { return velk_attribute_set_buffer(ready.h, VELK_CA_FILE, "x", 0); }, VELK_INVALID_STATE},
        {"CA file of a socket", [&] { return velk_attribute_set_buffer(soc.h, VELK_CA_FILE, "x", 0); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"key password read back", [&] { return velk_attribute_get_buffer(fresh.h, VELK_KEY_PW, &text, &length); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"peer certificate before the handshake",
         [&] { return velk_attribute_get_buffer(soc.h, VELK_PEER_CERT, &text, &length); }, VELK_INVALID_STATE},
        {"protocol name before the handshake",
         [&] { return velk_attribute_get_buffer(soc.h, VELK_PROTOCOL_NAME, &text, &length); }, VELK_INVALID_STATE},
        {"verify text before the handshake",
         [&] { return velk_attribute_get_buffer(soc.h, VELK_VERIFY_ERROR_TEXT, &text, &length); }, VELK_INVALID_STATE},
        {"verify result before the handshake",
         [&] { return velk_attribute_get_numeric_value(soc.h, VELK_VERIFY_RESULT, &number); }, VELK_INVALID_STATE},
        {"peer certificate of an environment",
         [&] { return velk_attribute_get_buffer(ready.h, VELK_PEER_CERT, &text, &length); }, VELK_ATTRIBUTE_INVALID_ID},
        {"require cert of a socket",
         [&] { return velk_attribute_set_enum(soc.h, VELK_REQUIRE_CERT, VELK_REQUIRE_CERT_NEVER); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"require cert after init",
         [&] { return velk_attribute_set_enum(ready.h, VELK_REQUIRE_CERT, VELK_REQUIRE_CERT_NEVER); }, VELK_INVALID_STATE},
        {"CRL check with a stapling value",
         [&] { return velk_attribute_set_enum(fresh.h, VELK_CRL_CHECK, VELK_OCSP_STAPLING_OFF); },
         VELK_ATTRIBUTE_INVALID_ENUMERATION},
        {"stapling with a CRL value",
         [&] { return velk_attribute_set_enum(fresh.h, VELK_OCSP_STAPLING, VELK_CRL_ALL); },
         VELK_ATTRIBUTE_INVALID_ENUMERATION},
        {"system trust of 543",
         [&] { return velk_attribute_set_enum(fresh.h, VELK_SYSTEM_TRUST, static_cast<VELK_ENUM_VALUE>(543)); },
         VELK_ATTRIBUTE_INVALID_ENUMERATION},
        {"protocol minimum after init", [&] { return velk_attribute_set_numeric_value(ready.h, VELK_PROTOCOL_MIN, 0); },
         VELK_INVALID_STATE},
        {"protocol minimum of a socket",
         [&] { return velk_attribute_set_numeric_value(soc.h, VELK_PROTOCOL_MIN, TLS1_2_VERSION); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"password callback of a socket", [&] { return velk_attribute_set_callback(soc.h, VELK_CB_KEY_PASSWORD, &cb); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"password callback after init", [&] { return velk_attribute_set_callback(ready.h, VELK_CB_KEY_PASSWORD, &cb); },
         VELK_INVALID_STATE},
        // The defaults.
        {"require cert is DEMAND",
         [&] {
             // Read from the environment in which no setting has succeeded, so it shows the
             // default. The code is tested before value, which has no meaning after a failed read.
             int rc = velk_attribute_get_enum(fresh.h, VELK_REQUIRE_CERT, &value);
             return rc == 0 && value == VELK_REQUIRE_CERT_DEMAND ? 0 : -1;
         },
         0},
        {"stapling is CHECK",
         [&] {
             int rc = velk_attribute_get_enum(fresh.h, VELK_OCSP_STAPLING, &value);
             return rc == 0 && value == VELK_OCSP_STAPLING_CHECK ? 0 : -1;
         },
         0},
        {"CRL check is NONE",
         [&] {
             // Agrees with the CRL test, where a revoked certificate passes as long as no check
             // has been switched on.
             int rc = velk_attribute_get_enum(fresh.h, VELK_CRL_CHECK, &value);
             return rc == 0 && value == VELK_CRL_NONE ? 0 : -1;
         },
         0},
        {"system trust is AUTO",
         [&] {
             // AUTO is what makes the trust test use the system's store when no other source is
             // named and leave it out beside a CA file.
             int rc = velk_attribute_get_enum(fresh.h, VELK_SYSTEM_TRUST, &value);
             return rc == 0 && value == VELK_SYSTEM_TRUST_AUTO ? 0 : -1;
         },
         0},
        {"require SAN is NEVER",
         [&] {
             int rc = velk_attribute_get_enum(fresh.h, VELK_REQUIRE_SAN, &value);
             return rc == 0 && value == VELK_REQUIRE_CERT_NEVER ? 0 : -1;
         },
         0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

}  // namespace
