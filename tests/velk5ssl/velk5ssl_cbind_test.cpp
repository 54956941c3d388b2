// velk5ssl_cbind_test.cpp: the channel binding data of a secure socket
// (tls-server-end-point, tls-exporter, tls-unique) against what the server's
// end of the same connection computes with OpenSSL, and against the digest
// of the server's own certificate, at TLS 1.2 and TLS 1.3, in full and
// resumed handshakes, with server certificates signed with each kind of
// digest (made here, each its own trust anchor in a key database of the
// test).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slapd_server.h"
#include "tls_front.h"
#include "tls_policy.h"
#include "velk_fixture.h"
#include "velkcodes.h"
#include "velkssl.h"

namespace {

using qorldap_test::test_pki;
using qorldap_test::tls_policy_refuses_version;
using velk_test::Environment;
using velk_test::pki_file;
using velk_test::Socket;
using velk_test::TlsFront;
using velk_test::TlsFrontOptions;

using Bytes = std::vector<unsigned char>;

constexpr const char *kKdbPassword = "cbind-secret";

// What the server's end of the last connection saw.
struct ServerSide {
    std::mutex lock;
    bool resumed = false;
    Bytes exporter;        // TLS 1.3: its SSL_export_keying_material
    Bytes first_finished;  // the handshake's first Finished message
};

void note_server_side(ServerSide *side, SSL *ssl) {
    std::lock_guard<std::mutex> hold(side->lock);
    side->resumed = SSL_session_reused(ssl) == 1;
    side->exporter.clear();
    if (SSL_version(ssl) == TLS1_3_VERSION) {
        static const char label[] = "EXPORTER-Channel-Binding";
        side->exporter.resize(32);
        if (SSL_export_keying_material(ssl, side->exporter.data(), 32, label, sizeof label - 1, nullptr, 0, 0) != 1) {
            side->exporter.clear();
        }
    }
    // The server's view: in a full handshake the client's Finished comes
    // first, in a resumed one its own.
    unsigned char finished[64];
    size_t n = side->resumed ? SSL_get_finished(ssl, finished, sizeof finished)
                             : SSL_get_peer_finished(ssl, finished, sizeof finished);
    side->first_finished.assign(finished, finished + n);
}

int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One kind of channel binding data as the client's secure socket gives it.
struct Binding {
    int rc = -1;
    Bytes data;
};

Binding read_binding(velk_handle soc, VELK_BUF_ID kind) {
    Binding b;
    char *data = nullptr;
    int length = -1;
    b.rc = velk_attribute_get_buffer(soc, kind, &data, &length);
    if (b.rc == 0 && data != nullptr && length >= 0) b.data.assign(data, data + length);
    return b;
}

// How one connection went, seen by the client.
struct Connection {
    int rc = -1;  // the first failure of the handshake and the echo
    bool resumed = false;
    Binding end_point, exporter, unique;
};

// Connects a secure socket of env to port, runs the handshake and one
// echoed exchange (after which the server has noted its side, and TLS 1.3
// tickets have arrived), reads the three kinds of binding data and closes.
Connection connect_once(velk_handle env, int port) {
    Connection out;
    int fd = tcp_connect(port);
    if (fd < 0) return out;
    Socket soc;
    EXPECT_EQ(velk_secure_soc_open(env, &soc.h), 0);
    EXPECT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, fd), 0);
    EXPECT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_IO_TIMEOUT, 10000), 0);
    EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, "localhost", 0), 0);
    char *data = nullptr;
    int length = 0;
    EXPECT_EQ(velk_attribute_get_buffer(soc.h, VELK_CB_TLS_SERVER_END_POINT, &data, &length), VELK_INVALID_STATE)
        << "no binding data before the handshake";
    out.rc = velk_secure_soc_init(soc.h);
    if (out.rc == 0) {
        int resumed = -1;
        EXPECT_EQ(velk_attribute_get_numeric_value(soc.h, VELK_SESSION_RESUMED, &resumed), 0);
        out.resumed = resumed == 1;
        int moved = 0, got = 0;
        char echo[4];
        out.rc = velk_secure_soc_write(soc.h, "ping", 4, &moved);
        while (out.rc == 0 && got < 4) {
            out.rc = velk_secure_soc_read(soc.h, echo + got, 4 - got, &moved);
            if (moved == 0) break;
            got += moved;
        }
        if (out.rc == 0 && got < 4) out.rc = VELK_ERROR_SOCKET_CLOSED;
        out.end_point = read_binding(soc.h, VELK_CB_TLS_SERVER_END_POINT);
        out.exporter = read_binding(soc.h, VELK_CB_TLS_EXPORTER);
        out.unique = read_binding(soc.h, VELK_CB_TLS_UNIQUE);
        // Read again: the same bytes.
        Binding again = read_binding(soc.h, VELK_CB_TLS_SERVER_END_POINT);
        EXPECT_EQ(again.rc, out.end_point.rc);
        EXPECT_EQ(again.data, out.end_point.data);
    }
    velk_secure_soc_close(&soc.h);
    close(fd);
    return out;
}

// ---- Server certificates of the test ----------------------------------------------

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr read_key(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    EVP_PKEY *key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
    return KeyPtr(key, EVP_PKEY_free);
}

bool add_extension(X509 *cert, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for localhost, self-signed with key and md (nullptr for
// keys that sign without a separate digest).
CertPtr self_signed(EVP_PKEY *key, const EVP_MD *md) {
    CertPtr cert(X509_new(), X509_free);
    X509_NAME *name = X509_get_subject_name(cert.get());
    bool ok = X509_set_version(cert.get(), 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert.get(), name) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr &&
              X509_set_pubkey(cert.get(), key) == 1 &&
              add_extension(cert.get(), NID_subject_alt_name, "DNS:localhost") &&
              add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
              X509_sign(cert.get(), key, md) > 0;
    if (!ok) cert.reset();
    return cert;
}

// Writes the server's files and a key database that trusts the certificate
// into dir; false when a write failed.
bool write_server_files(const std::string &dir, X509 *cert, EVP_PKEY *key) {
    FILE *f = std::fopen((dir + "/cert.pem").c_str(), "w");
    bool ok = f != nullptr && PEM_write_X509(f, cert) == 1;
    if (f != nullptr) std::fclose(f);
    f = std::fopen((dir + "/key.pem").c_str(), "w");
    ok = ok && f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f != nullptr) std::fclose(f);
    STACK_OF(X509) *anchors = sk_X509_new_null();
    ok = ok && anchors != nullptr && sk_X509_push(anchors, cert) > 0;
    PKCS12 *p12 = ok ? PKCS12_create(kKdbPassword, nullptr, nullptr, nullptr, anchors, 0, 0, 0, 0, 0) : nullptr;
    sk_X509_free(anchors);
    f = std::fopen((dir + "/trust.kdb").c_str(), "wb");
    ok = ok && p12 != nullptr && f != nullptr && i2d_PKCS12_fp(f, p12) == 1;
    if (f != nullptr) std::fclose(f);
    PKCS12_free(p12);
    return ok;
}

// The digest of the certificate's DER encoding with md.
Bytes digest_of(X509 *cert, const EVP_MD *md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (X509_digest(cert, md, out, &n) != 1) return {};
    return Bytes(out, out + n);
}

std::string make_temp_dir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/velk-cbind-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// ---- The cases ----------------------------------------------------------------------

class ChannelBindingTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_version(GetParam()));
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    TlsFrontOptions front_options(ServerSide *side) {
        TlsFrontOptions o;
        o.cert_chain = dir_ + "/cert.pem";
        o.key = dir_ + "/key.pem";
        o.max_version = GetParam();
        o.on_handshake = [side](SSL *ssl) { note_server_side(side, ssl); };
        return o;
    }
    int open_environment(Environment &env) {
        EXPECT_EQ(velk_attribute_set_buffer(env.h, VELK_KEYRING_FILE, (dir_ + "/trust.kdb").c_str(), 0), 0);
        EXPECT_EQ(velk_attribute_set_buffer(env.h, VELK_KEYRING_PW, kKdbPassword, 0), 0);
        return velk_environment_init(env.h);
    }
    bool tls13() const { return GetParam() == TLS1_3_VERSION; }

    std::string dir_;
};

std::string version_name(const ::testing::TestParamInfo<int> &info) {
    return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
}

INSTANTIATE_TEST_SUITE_P(Versions, ChannelBindingTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         version_name);

// The data of a full and of a resumed handshake is what the server's end
// computes for the same connection; the kind that does not apply to the
// version is refused.
TEST_P(ChannelBindingTest, FullAndResumedHandshakesBindAsTheServerSees) {
    KeyPtr key = read_key(pki_file("leaf.key"));
    ASSERT_TRUE(key);
    CertPtr cert = self_signed(key.get(), EVP_sha256());
    ASSERT_TRUE(cert);
    ASSERT_TRUE(write_server_files(dir_, cert.get(), key.get()));
    ServerSide side;
    TlsFront front(front_options(&side));
    ASSERT_TRUE(front.running());
    Environment env;
    ASSERT_EQ(open_environment(env), 0);
    const Bytes end_point = digest_of(cert.get(), EVP_sha256());
    Bytes seen[2];
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "full handshake" : "resumed handshake");
        Connection c = connect_once(env.h, front.port());
        ASSERT_EQ(c.rc, 0);
        ASSERT_EQ(c.resumed, round == 1);
        std::lock_guard<std::mutex> hold(side.lock);
        EXPECT_EQ(side.resumed, c.resumed);
        EXPECT_EQ(c.end_point.rc, 0);
        EXPECT_EQ(c.end_point.data, end_point) << "also a resumed session knows the server's certificate";
        if (tls13()) {
            EXPECT_EQ(c.exporter.rc, 0);
            ASSERT_EQ(c.exporter.data.size(), 32u);
            EXPECT_EQ(c.exporter.data, side.exporter);
            EXPECT_EQ(c.unique.rc, VELK_ATTRIBUTE_INVALID_ID) << "TLS 1.3 has no tls-unique";
            seen[round] = c.exporter.data;
        } else {
            EXPECT_EQ(c.unique.rc, 0);
            EXPECT_FALSE(c.unique.data.empty());
            EXPECT_EQ(c.unique.data, side.first_finished)
                << (round == 0 ? "the client's Finished" : "the server's Finished");
            EXPECT_EQ(c.exporter.rc, VELK_ATTRIBUTE_INVALID_ID) << "tls-exporter is for TLS 1.3 only";
            seen[round] = c.unique.data;
        }
    }
    EXPECT_NE(seen[0], seen[1]) << "each connection has data of its own";
}

// tls-server-end-point hashes the certificate with its signature's digest,
// SHA-256 in place of MD5 and SHA-1; a signature without a digest of its
// own (Ed25519) gives none.
TEST_P(ChannelBindingTest, EndPointHashFollowsTheCertificateSignature) {
    KeyPtr rsa = read_key(pki_file("leaf.key"));
    ASSERT_TRUE(rsa);
    KeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    KeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    ASSERT_TRUE(ec && ed);
    struct Case {
        const char *name;
        EVP_PKEY *key;
        const EVP_MD *signed_with;
        const EVP_MD *hash;  // nullptr: no data
    } cases[] = {
        {"RSA with SHA-256", rsa.get(), EVP_sha256(), EVP_sha256()},
        {"RSA with SHA-384", rsa.get(), EVP_sha384(), EVP_sha384()},
        {"RSA with SHA-512", rsa.get(), EVP_sha512(), EVP_sha512()},
        {"RSA with SHA-1", rsa.get(), EVP_sha1(), EVP_sha256()},
        {"ECDSA with SHA-384", ec.get(), EVP_sha384(), EVP_sha384()},
        {"Ed25519", ed.get(), nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CertPtr cert = self_signed(c.key, c.signed_with);
        ASSERT_TRUE(cert);
        ASSERT_TRUE(write_server_files(dir_, cert.get(), c.key));
        ServerSide side;
        TlsFront front(front_options(&side));
        ASSERT_TRUE(front.running());
        Environment env;
        ASSERT_EQ(open_environment(env), 0);
        Connection conn = connect_once(env.h, front.port());
        ASSERT_EQ(conn.rc, 0);
        if (c.hash == nullptr) {
            EXPECT_EQ(conn.end_point.rc, VELK_ATTRIBUTE_INVALID_ID);
        } else {
            EXPECT_EQ(conn.end_point.rc, 0);
            EXPECT_EQ(conn.end_point.data, digest_of(cert.get(), c.hash));
        }
    }
}

}  // namespace
