// velk5ssl_test.cpp: the toolkit's entry points on their own, linked
// directly: attribute checks, key databases and stash files, the mapping of
// cipher specs, and handshakes (with the checks of the server's certificate)
// and transfers against an OpenSSL server that runs in a thread of the test
// over a socket pair (velk_fixture.h). The time limits of secure sockets are
// tested in velk5ssl_deadline_test.cpp.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "slapd_server.h"
#include "tls_policy.h"
#include "velk_fixture.h"
#include "velkcodes.h"
#include "velkssl.h"

namespace {

using qorldap_test::test_pki;
using qorldap_test::TestPki;
using qorldap_test::tls_policy_refuses_suite;
using qorldap_test::tls_policy_refuses_version;
using velk_test::Environment;
using velk_test::initialise;
using velk_test::PeerServer;
using velk_test::pki_file;
using velk_test::policy_skips_case;
using velk_test::ScratchDir;
using velk_test::Socket;
using velk_test::write_file;

// Reads a text attribute by the pointer and length the toolkit hands back. A refused call gives
// "<refused>", so a comparison can tell it from an attribute that is simply empty. length starts
// at -1, which becomes a huge count as a size_t: a call that succeeded without storing a length
// would make the string constructor throw instead of passing as empty text.
std::string read_back(velk_handle h, VELK_BUF_ID id) {
    char *text = nullptr;
    int length = -1;
    if (velk_attribute_get_buffer(h, id, &text, &length) != 0) return "<refused>";
    return std::string(text, static_cast<size_t>(length));
}

// Gives a test one initialised environment over the client key database and one secure socket
// opened in it, without a descriptor yet. The handshake fixtures below build on it and reuse
// socket_, which serves for one handshake only.
class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test's body, so the bodies may use
        // ready_ and socket_ without checking them again.
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        ASSERT_EQ(initialise(ready_, pki_file("client.kdb"), TestPki::kdb_password()), 0);
        ASSERT_EQ(velk_secure_soc_open(ready_.h, &socket_.h), 0);
    }
    // Members are destroyed in reverse order of declaration, so socket_ goes before the
    // environment it was opened in. Keep the two in this order.
    Environment ready_;
    Socket socket_;
};

// The calls are stored as lambdas and run only when the loop at the end reaches them, one after
// the other on shared handles, so the order of the rows matters. Rows that need settings still
// open use fresh, which is never initialised here; rows about a state after initialisation use
// env. soc gets no descriptor in the whole table, which is what keeps its handshake and its read
// in the refused state.
TEST_F(ToolkitTest, AttributeAndStateRefusals) {
    Environment fresh;
    Socket none;
    // A valid cell that holds NULL, as opposed to passing no cell at all. The first two rows cover
    // one of the cases each and expect the same code.
    velk_handle null_cell = nullptr;
    char *text = nullptr;
    int length = 0, number = 0, moved = 0;
    VELK_ENUM_VALUE value;
    char buffer[8];
    // Copies of the handles for calls that take them by value. The row that closes a socket as an
    // environment passes the address of socket_.h itself, so the check after the loop sees whether
    // the refused call cleared the cell.
    velk_handle env = ready_.h, soc = socket_.h;
    struct Case {
        const char *name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"open with no cell", [] { return velk_environment_open(nullptr); }, VELK_INVALID_HANDLE},
        {"close a NULL handle", [&] { return velk_environment_close(&null_cell); }, VELK_INVALID_HANDLE},
        {"close a socket as environment", [&] { return velk_environment_close(&socket_.h); }, VELK_INVALID_HANDLE},
        {"init a socket", [&] { return velk_environment_init(soc); }, VELK_INVALID_HANDLE},
        {"init twice", [&] { return velk_environment_init(env); }, VELK_INVALID_STATE},
        {"socket in an environment not initialised", [&] { return velk_secure_soc_open(fresh.h, &none.h); },
         VELK_INVALID_STATE},
        {"socket in a NULL environment", [&] { return velk_secure_soc_open(nullptr, &none.h); },
         VELK_INVALID_HANDLE},
        {"NULL text", [&] { return velk_attribute_set_buffer(fresh.h, VELK_KEYRING_FILE, nullptr, 0); },
         VELK_ATTRIBUTE_INVALID_LENGTH},
        {"negative length", [&] { return velk_attribute_set_buffer(fresh.h, VELK_KEYRING_FILE, "x", -1); },
         VELK_ATTRIBUTE_INVALID_LENGTH},
        {"NUL within the length", [&] { return velk_attribute_set_buffer(fresh.h, VELK_KEYRING_PW, "ab\0c", 4); },
         VELK_ATTRIBUTE_INVALID_LENGTH},
        {"label on an environment", [&] { return velk_attribute_set_buffer(fresh.h, VELK_KEYRING_LABEL, "x", 0); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"key file on a socket", [&] { return velk_attribute_set_buffer(soc, VELK_KEYRING_FILE, "x", 0); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"negotiated spec set", [&] { return velk_attribute_set_buffer(soc, VELK_CONNECT_CIPHER_SPEC, "9C", 0); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"password read back", [&] { return velk_attribute_get_buffer(fresh.h, VELK_KEYRING_PW, &text, &length); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"key file after init", [&] { return velk_attribute_set_buffer(env, VELK_KEYRING_FILE, "x", 0); },
         VELK_INVALID_STATE},
        {"timeout after init", [&] { return velk_attribute_set_numeric_value(env, VELK_V3_SESSION_TIMEOUT, 60); },
         VELK_INVALID_STATE},
        {"timeout 86401", [&] { return velk_attribute_set_numeric_value(fresh.h, VELK_V3_SESSION_TIMEOUT, 86401); },
         VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE},
        {"negative timeout", [&] { return velk_attribute_set_numeric_value(fresh.h, VELK_V3_SESSION_TIMEOUT, -1); },
         VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE},
        {"session cache after init",
         [&] { return velk_attribute_set_numeric_value(env, VELK_SESSION_CACHE_SIZE, 8); }, VELK_INVALID_STATE},
        {"session cache of 4097",
         [&] { return velk_attribute_set_numeric_value(fresh.h, VELK_SESSION_CACHE_SIZE, 4097); },
         VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE},
        {"negative session cache",
         [&] { return velk_attribute_set_numeric_value(fresh.h, VELK_SESSION_CACHE_SIZE, -1); },
         VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE},
        {"session cache of a socket", [&] { return velk_attribute_set_numeric_value(soc, VELK_SESSION_CACHE_SIZE, 8); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"resumed before the handshake",
         [&] { return velk_attribute_get_numeric_value(soc, VELK_SESSION_RESUMED, &number); }, VELK_INVALID_STATE},
        {"resumed of an environment",
         [&] { return velk_attribute_get_numeric_value(env, VELK_SESSION_RESUMED, &number); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"negative descriptor", [&] { return velk_attribute_set_numeric_value(soc, VELK_FD, -1); },
         VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE},
        {"timeout on a socket", [&] { return velk_attribute_set_numeric_value(soc, VELK_V3_SESSION_TIMEOUT, 1); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"negative time limit", [&] { return velk_attribute_set_numeric_value(soc, VELK_IO_TIMEOUT, -1); },
         VELK_ATTRIBUTE_INVALID_NUMERIC_VALUE},
        {"time limit of an environment", [&] { return velk_attribute_set_numeric_value(env, VELK_IO_TIMEOUT, 100); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"pending bytes of an environment",
         [&] { return velk_attribute_get_numeric_value(env, VELK_BYTES_PENDING, &number); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"SSL version 2 on",
         [&] { return velk_attribute_set_enum(soc, VELK_PROTOCOL_SSLV2, static_cast<VELK_ENUM_VALUE>(510)); },
         VELK_ATTRIBUTE_INVALID_ENUMERATION},
        {"unknown enumeration",
         [&] { return velk_attribute_set_enum(soc, static_cast<VELK_ENUM_ID>(404), VELK_PROTOCOL_SSLV2_OFF); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"unknown label", [&] { return velk_attribute_set_buffer(soc, VELK_KEYRING_LABEL, "nobody", 0); },
         VELK_ERROR_BAD_KEYFILE_LABEL},
        {"negotiated spec before the handshake",
         [&] { return velk_attribute_get_buffer(soc, VELK_CONNECT_CIPHER_SPEC, &text, &length); },
         VELK_INVALID_STATE},
        {"handshake without descriptor", [&] { return velk_secure_soc_init(soc); }, VELK_INVALID_STATE},
        {"read before the handshake", [&] { return velk_secure_soc_read(soc, buffer, 8, &moved); },
         VELK_INVALID_STATE},
        {"read into NULL", [&] { return velk_secure_soc_read(soc, nullptr, 8, &moved); }, VELK_INVALID_BUFFER_SIZE},
        {"write a negative size", [&] { return velk_secure_soc_write(soc, buffer, -1, &moved); },
         VELK_INVALID_BUFFER_SIZE},
        {"read on an environment", [&] { return velk_secure_soc_read(env, buffer, 8, &moved); },
         VELK_INVALID_HANDLE},
        {"callback of a socket", [&] { return velk_attribute_set_callback(soc, VELK_CB_KEY_PASSWORD, nullptr); },
         VELK_ATTRIBUTE_INVALID_ID},
        {"unknown callback", [&] { return velk_attribute_set_callback(fresh.h, 1, nullptr); }, VELK_ATTRIBUTE_INVALID_ID},
        {"key password callback after init",
         [&] { return velk_attribute_set_callback(env, VELK_CB_KEY_PASSWORD, nullptr); }, VELK_INVALID_STATE},
        {"certificate information",
         [&] {
             // The variable starts out pointing at itself, which is simply a value that is not
             // NULL. The call must store NULL in it as well as return its code; if it leaves the
             // variable alone, the lambda returns -1, which is not the expected code.
             void *info = &info;
             int rc = velk_attribute_get_cert_info(soc, 1, &info);
             return info == nullptr ? rc : -1;
         },
         VELK_API_NOT_AVAILABLE},
        {"certificate by label",
         [&] {
             // The same check on the output, here with a label that the key database does hold, so
             // the code cannot come from a failed lookup.
             void *cert = &cert;
             int rc = velk_get_cert_by_label(env, TestPki::client_label(), &cert);
             return cert == nullptr ? rc : -1;
         },
         VELK_API_NOT_AVAILABLE},
        // Accepted.
        {"time limit",
         [&] {
             // Sets and reads back, so a value that was accepted but not stored yields -1 instead
             // of 0.
             int rc = velk_attribute_set_numeric_value(soc, VELK_IO_TIMEOUT, 250);
             if (rc == 0) rc = velk_attribute_get_numeric_value(soc, VELK_IO_TIMEOUT, &number);
             return rc == 0 && number == 250 ? 0 : -1;
         },
         0},
        {"timeout 86400", [&] { return velk_attribute_set_numeric_value(fresh.h, VELK_V3_SESSION_TIMEOUT, 86400); },
         0},
        {"session cache of 4096",
         [&] {
             // 4096 is the upper bound: the row above with 4097 is refused and this one must be
             // taken and stored. The session timeout has such a pair too, with 86400 and 86401.
             int rc = velk_attribute_set_numeric_value(fresh.h, VELK_SESSION_CACHE_SIZE, 4096);
             if (rc == 0) rc = velk_attribute_get_numeric_value(fresh.h, VELK_SESSION_CACHE_SIZE, &number);
             return rc == 0 && number == 4096 ? 0 : -1;
         },
         0},
        {"SSL version 2 off", [&] { return velk_attribute_set_enum(soc, VELK_PROTOCOL_SSLV2, VELK_PROTOCOL_SSLV2_OFF); },
         0},
        {"SSL version 2 reads off",
         [&] {
             int rc = velk_attribute_get_enum(soc, VELK_PROTOCOL_SSLV2, &value);
             return rc == 0 && value == VELK_PROTOCOL_SSLV2_OFF ? 0 : -1;
         },
         0},
    };
    // EXPECT rather than ASSERT: a row that fails is reported by name and the rows after it still
    // run.
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
    // The refused close left the socket alone.
    EXPECT_NE(socket_.h, nullptr);
}

// What was set must read back as the same text. A length of 0 means that the text runs up to its
// terminating NUL, as the label shows; with a length of 9, "localhost.extra" is cut after
// "localhost".
TEST_F(ToolkitTest, ClientCertificateByLabelAndReadBacks) {
    EXPECT_EQ(read_back(ready_.h, VELK_KEYRING_FILE), pki_file("client.kdb"));
    EXPECT_EQ(velk_attribute_set_buffer(socket_.h, VELK_KEYRING_LABEL, TestPki::client_label(), 0), 0);
    EXPECT_EQ(read_back(socket_.h, VELK_KEYRING_LABEL), TestPki::client_label());
    // A length given explicitly takes that many bytes.
    EXPECT_EQ(velk_attribute_set_buffer(socket_.h, VELK_PEER_HOST_NAME, "localhost.extra", 9), 0);
    EXPECT_EQ(read_back(socket_.h, VELK_PEER_HOST_NAME), "localhost");
    EXPECT_EQ(read_back(socket_.h, VELK_V3_CIPHER_SPECS), "") << "no restriction yet";
}

// The specs are pairs of hex digits, one pair for a suite. The rows run in order on the same
// socket, and a refused list leaves the one before it in force: the refused rows expect "9D" only
// because "FF9D" was the last list accepted. A row moved or added in between changes what the
// later ones must keep.
TEST_F(ToolkitTest, CipherSpecsMapToTls12Suites) {
    // Both suites must be allowed, not just one: the rows for "9c9d" and "9D9C" expect the two of
    // them to be kept, and the refused rows rely on 9D having been taken.
    for (const char *suite : {"AES128-GCM-SHA256", "AES256-GCM-SHA384"}) {
        QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_suite(suite));
    }
    struct Case {
        const char *specs;
        int rc;
        const char *kept;
    } cases[] = {
        {"9C", 0, "9C"},
        {"9c9d", 0, "9C9D"},    // lower case is read too; written upper case
        {"9D9C", 0, "9D9C"},    // the order is the caller's preference
        {"9C9C", 0, "9C"},      // listed once
        {"ZZ9C", 0, "9C"},      // not hex: skipped
        {"9C9", 0, "9C"},       // a lone last digit: skipped
        {"FF9D", 0, "9D"},      // the renegotiation signal is no suite
        {"00", VELK_ERROR_BAD_V3_CIPHER, "9D"},    // no suite: the list in force stays
        {"0102", VELK_ERROR_BAD_V3_CIPHER, "9D"},  // encrypting nothing
        {"3A", VELK_ERROR_BAD_V3_CIPHER, "9D"},    // authenticating no server
        {"", VELK_ERROR_BAD_V3_CIPHER, "9D"},
    };
    for (const Case &c : cases) {
        // For "9C9" the first pair gives 9C and the single 9 left over is dropped, so the call
        // succeeds and "9C" reads back. For "00" no usable suite remains, so the call fails and
        // the read back shows the earlier list.
        EXPECT_EQ(velk_attribute_set_buffer(socket_.h, VELK_V3_CIPHER_SPECS, c.specs, 0), c.rc) << c.specs;
        EXPECT_EQ(read_back(socket_.h, VELK_V3_CIPHER_SPECS), c.kept) << c.specs;
    }
}

// ---- Key databases and stash files ---------------------------------------------------

TEST(KeyDatabaseTest, InitialisationCodes) {
    ASSERT_TRUE(test_pki().ready()) << test_pki().error;
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string kdb = pki_file("client.kdb");
    const std::string pw = TestPki::kdb_password();
    // The key database's bytes, read in binary mode so that half of them is an exact prefix of the
    // file. PKCS#12 is DER, whose outer header states the full length, so the prefix announces
    // more bytes than it has and must be reported as a bad format, not as a wrong password.
    std::string whole;
    {
        std::ifstream in(kdb, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    write_file(dir.file("half.kdb"), whole.substr(0, whole.size() / 2), 0600);
    write_file(dir.file("text.kdb"), "not a key database\n", 0600);
    // The stash files hold the right password unless their name says otherwise. The last three of
    // this group differ from good.sth by a single permission bit (0640, 0604 and 0602 against
    // 0600), so each of these rows shows that its one bit is enough for a refusal.
    write_file(dir.file("good.sth"), pw, 0600);
    write_file(dir.file("line.sth"), pw + "\n", 0600);
    write_file(dir.file("wrong.sth"), "wrong", 0600);
    write_file(dir.file("empty.sth"), "", 0600);
    write_file(dir.file("group.sth"), pw, 0640);
    write_file(dir.file("others.sth"), pw, 0604);
    write_file(dir.file("writable.sth"), pw, 0602);
    std::filesystem::create_directory(dir.file("directory.sth"));
    // The mode a new directory gets depends on the umask. With 0700 nobody but the owner has
    // access, so the row reaches the code for a stash file that cannot be read as a file instead
    // of ending at the permission check.
    chmod(dir.file("directory.sth").c_str(), 0700);

    // A null password means that none is given, which differs from a wrong one, and an empty stash
    // name means no stash file. The password pointers point into pw, which therefore has to stay
    // unchanged while the table is in use.
    struct Case {
        const char *name;
        std::string kdb;
        const char *password;
        std::string stash;
        int expected;
    } cases[] = {
        {"password", kdb, pw.c_str(), "", 0},
        {"wrong password", kdb, "wrong", "", VELK_ERROR_BAD_KEYFILE_PASSWORD},
        {"password wins over the stash file", kdb, pw.c_str(), dir.file("wrong.sth"), 0},
        {"missing key database", dir.file("missing.kdb"), pw.c_str(), "", VELK_KEYRING_OPEN_ERROR},
        {"key database is a directory", dir.path, pw.c_str(), "", VELK_KEYRING_OPEN_ERROR},
        {"not PKCS#12", dir.file("text.kdb"), pw.c_str(), "", VELK_KEYFILE_INVALID_FORMAT},
        {"cut short", dir.file("half.kdb"), pw.c_str(), "", VELK_KEYFILE_INVALID_FORMAT},
        {"no password, no stash file", kdb, nullptr, "", VELK_NO_KEYFILE_PASSWORD},
        {"stash file missing", kdb, nullptr, dir.file("missing.sth"), VELK_NO_KEYFILE_PASSWORD},
        {"stash file", kdb, nullptr, dir.file("good.sth"), 0},
        {"stash file with a line end", kdb, nullptr, dir.file("line.sth"), 0},
        {"stash file with a wrong password", kdb, nullptr, dir.file("wrong.sth"), VELK_ERROR_BAD_KEYFILE_PASSWORD},
        {"empty stash file", kdb, nullptr, dir.file("empty.sth"), VELK_NO_KEYFILE_PASSWORD},
        {"stash file readable by the group", kdb, nullptr, dir.file("group.sth"), VELK_ERROR_PERMISSION_DENIED},
        {"stash file readable by others", kdb, nullptr, dir.file("others.sth"), VELK_ERROR_PERMISSION_DENIED},
        {"stash file writable by others", kdb, nullptr, dir.file("writable.sth"), VELK_ERROR_PERMISSION_DENIED},
        {"stash file is a directory", kdb, nullptr, dir.file("directory.sth"), VELK_KEYFILE_IO_ERROR},
    };
    for (const Case &c : cases) {
        // A new environment for each row, since an environment that was initialised refuses a
        // second initialisation and a leftover password or stash name would blur the next result.
        Environment env;
        EXPECT_EQ(initialise(env, c.kdb, c.password, c.stash), c.expected) << c.name;
        // OpenSSL keeps its error queue per thread, and SSL_get_error looks at it. An entry left
        // behind by the toolkit could make a later, unrelated TLS call of the same thread look
        // failed, so the queue must be empty after failures as well as successes.
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": the error queue is left empty";
    }
}

// ---- Handshakes and transfers ----------------------------------------------------------

class HandshakeTest : public ToolkitTest {
protected:
    // Hands socket_ the descriptor and the name to check, then runs the handshake on the calling
    // thread and returns its code. The peer has to be started first, because its thread plays the
    // other side. Within these tests the name hides the system's connect.
    int connect(int fd, const char *host = "localhost") {
        EXPECT_EQ(velk_attribute_set_numeric_value(socket_.h, VELK_FD, fd), 0);
        EXPECT_EQ(velk_attribute_set_buffer(socket_.h, VELK_PEER_HOST_NAME, host, 0), 0);
        return velk_secure_soc_init(socket_.h);
    }
    // Collects data until at least n bytes are there, or stops early at an error code or at the
    // end of the connection; the caller sees that as a string that is too short. Each read asks
    // for chunk bytes, not for what is still missing, so the result can be longer than n when the
    // peer sent more. chunk must not exceed the 4096 bytes of buffer.
    std::string read_exactly(size_t n, int chunk) {
        std::string got;
        char buffer[4096];
        while (got.size() < n) {
            int moved = -1;
            if (velk_secure_soc_read(socket_.h, buffer, chunk, &moved) != 0 || moved <= 0) break;
            got.append(buffer, static_cast<size_t>(moved));
        }
        return got;
    }
    PeerServer peer_;
};

// The trust of the handshake matrices below: the key database of the
// fixture, and an environment with no key database that trusts the test CA
// from its PEM file (and so not the system's store).
class TrustMatrixTest : public HandshakeTest {
protected:
    void SetUp() override {
        HandshakeTest::SetUp();
        // Only the CA file is set here. A handshake through pem_ can therefore succeed only if the
        // toolkit builds its trust from that file, and a client certificate is not available in
        // it.
        ASSERT_EQ(velk_attribute_set_buffer(pem_.h, VELK_CA_FILE, pki_file("ca.pem").c_str(), 0), 0);
        ASSERT_EQ(velk_environment_init(pem_.h), 0);
    }
    // One source of trust with the name used in failure messages. The handle is borrowed from
    // ready_ or pem_, so a Trust must not outlive the test. The tests expect the same code from
    // both, whatever the server shows.
    struct Trust {
        const char *name;
        velk_handle env;
    };
    std::vector<Trust> trusts() const { return {{"key database", ready_.h}, {"PEM CA file", pem_.h}}; }
    Environment pem_;
};

TEST_F(HandshakeTest, PartialTransfersBothWays) {
    QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_version(TLS1_3_VERSION));
    // 100 bytes fit in one TLS record, which holds up to 16384. The first read of 30 thus leaves
    // exactly 70 bytes decrypted in the toolkit, the number checked below. A greeting spread over
    // several records would not give such a fixed count.
    const std::string greeting(100, 'g');
    // One mebibyte, which is 64 full TLS records. It must be written and read in many steps, so
    // both sides need loops that carry on from a partial transfer.
    const std::string upload(1 << 20, 'u');
    // Written by the peer's thread and read by the test after join. The handler also uses greeting
    // and upload by reference, so all three must live until the thread has ended.
    std::atomic<size_t> received{0};
    peer_.start([&](SSL *ssl, int) {
        SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
        std::string got(upload.size(), '\0');
        size_t done = 0;
        // SSL_read returns at most one record's worth, so the loop fills the string from position
        // done onwards and gives up at the first result that is not positive.
        while (done < got.size()) {
            int n = SSL_read(ssl, &got[done], static_cast<int>(got.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // A single number carries both checks: it is the full size only if the content matches
        // too, and 0 if any byte differs or the upload came up short.
        received = got == upload ? done : 0;
        SSL_write(ssl, "ok", 2);
    });
    ASSERT_EQ(connect(peer_.client_fd()), 0);
    EXPECT_EQ(read_back(socket_.h, VELK_CONNECT_CIPHER_SPEC).substr(0, 2), "13") << "TLS 1.3, four digits";

    // A read takes what fits and leaves the rest pending in the toolkit.
    char buffer[30];
    int moved = 0, pending = 0;
    ASSERT_EQ(velk_secure_soc_read(socket_.h, buffer, sizeof buffer, &moved), 0);
    EXPECT_EQ(moved, 30);
    EXPECT_EQ(velk_attribute_get_numeric_value(socket_.h, VELK_BYTES_PENDING, &pending), 0);
    EXPECT_EQ(pending, 70);
    // The remaining 70 bytes arrive in reads of 30, 30 and 10.
    EXPECT_EQ(read_exactly(70, 30), std::string(70, 'g'));

    size_t sent = 0;
    while (sent < upload.size()) {
        // The toolkit may take less than it was offered and reports how much in n, so the next
        // call starts at that point. The assertion that n is positive also ends the test where a
        // write that succeeds without progress would keep the loop going forever.
        int n = 0;
        ASSERT_EQ(velk_secure_soc_write(socket_.h, upload.data() + sent, static_cast<int>(upload.size() - sent), &n), 0);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    // The peer answers only after its read loop has ended, so the reply shows that the upload
    // arrived before join is called.
    EXPECT_EQ(read_exactly(2, 2), "ok");
    peer_.join();
    EXPECT_EQ(received, upload.size());
}

// An empty handler, not SIG_IGN: a signal that is ignored does not interrupt a blocked system
// call, while one with a handler does.
void ignore_signal(int) {}

TEST_F(HandshakeTest, InterruptedReadsGoOn) {
    // A handler without SA_RESTART: a blocked recv fails with EINTR.
    struct sigaction action {}, saved{};
    // The zeroed sa_flags leave SA_RESTART out. With that flag the kernel would resume the recv
    // itself and the toolkit would not see an interruption.
    action.sa_handler = ignore_signal;
    sigaction(SIGUSR1, &action, &saved);
    // Taken here, on the thread that will be reading. Inside the handler pthread_self would name
    // the peer's own thread.
    pthread_t reader = pthread_self();
    peer_.start([&](SSL *ssl, int) {
        // Twenty signals with 2 ms between them keep interrupting the reader for at least 40 ms
        // before any data is sent, so it has time to be blocked in its read. read_exactly stops at
        // any error code, so a read that gave up on EINTR would yield an empty string instead of
        // "late".
        for (int i = 0; i < 20; i++) {
            pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        SSL_write(ssl, "late", 4);
    });
    ASSERT_EQ(connect(peer_.client_fd()), 0);
    EXPECT_EQ(read_exactly(4, 16), "late");
    // The peer's thread must have ended before the old action comes back: the default action of
    // SIGUSR1 ends the process, so a signal sent after the restore could kill the test run.
    peer_.join();
    sigaction(SIGUSR1, &saved, nullptr);
}

TEST_F(HandshakeTest, APeerThatClosesEndsReadsAndFailsWrites) {
    // SSL_shutdown sends the close_notify alert, the orderly end of a TLS connection. The join
    // below makes sure that the alert has been sent before the client reads.
    peer_.start([](SSL *ssl, int) { SSL_shutdown(ssl); });
    ASSERT_EQ(connect(peer_.client_fd()), 0);
    peer_.join();
    char buffer[16];
    // Starts at -1 so that the 0 expected afterwards must have been stored by the call. An orderly
    // end is not an error: the code is 0 and no bytes moved.
    int moved = -1;
    EXPECT_EQ(velk_secure_soc_read(socket_.h, buffer, sizeof buffer, &moved), 0);
    EXPECT_EQ(moved, 0) << "the end of the connection";

    // Writing to a peer that has gone: a code, never SIGPIPE (which the
    // process otherwise ignores, for its servers' sake).
    peer_.close_server_end();
    struct sigaction fatal {}, saved{};
    // With the default action a SIGPIPE ends the whole process, so a toolkit that let the signal
    // through could not go unnoticed here. The previous action is put back before the result is
    // checked.
    fatal.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fatal, &saved);
    int rc = 0;
    // Not bound to the first write: up to 100 writes of 16 bytes may succeed before the closed
    // peer is noticed, and the loop stops at the first code that is not 0.
    for (int i = 0; i < 100 && rc == 0; i++) rc = velk_secure_soc_write(socket_.h, buffer, sizeof buffer, &moved);
    sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(rc, VELK_ERROR_SOCKET_CLOSED);
}

// The peer shuts the bare socket down without a close_notify. OpenSSL 3 treats such an end as an
// error by default; the toolkit's caller must see the same as after an orderly end, code 0 with no
// bytes.
TEST_F(HandshakeTest, APeerThatGoesAwayWithoutCloseNotify) {
    peer_.start([](SSL *, int fd) { shutdown(fd, SHUT_RDWR); });
    ASSERT_EQ(connect(peer_.client_fd()), 0);
    peer_.join();
    char buffer[16];
    int moved = -1;
    EXPECT_EQ(velk_secure_soc_read(socket_.h, buffer, sizeof buffer, &moved), 0);
    EXPECT_EQ(moved, 0);
}

TEST_F(HandshakeTest, NoSharedCipher) {
    // The server speaks TLS 1.2 with ECDHE only; the client offers one RSA suite.
    for (const char *suite : {"ECDHE-RSA-AES128-GCM-SHA256", "AES128-GCM-SHA256"}) {
        QORLDAP_SKIP_IF_POLICY_REFUSES(tls_policy_refuses_suite(suite));
    }
    // The cipher list below governs TLS 1.2 and older only, as TLS 1.3 keeps its suites in a
    // separate setting. Without this limit the two sides could still agree on TLS 1.3 and the
    // handshake would not fail for want of a suite.
    SSL_CTX_set_max_proto_version(peer_.context(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(peer_.context(), "ECDHE-RSA-AES128-GCM-SHA256");
    peer_.start([](SSL *, int) {});
    ASSERT_EQ(velk_attribute_set_buffer(socket_.h, VELK_V3_CIPHER_SPECS, "9C", 0), 0);
    EXPECT_EQ(connect(peer_.client_fd()), VELK_ERROR_NO_CIPHERS);
}

TEST_F(HandshakeTest, NothingBelowTls12) {
    // OpenSSL 3 does not allow TLS 1.0 and 1.1 above security level 0. Lowering the level on the
    // server, here and in its cipher list, makes it really willing to speak them, so that the
    // refusal comes from the client.
    SSL_CTX_set_security_level(peer_.context(), 0);
    SSL_CTX_set_cipher_list(peer_.context(), "DEFAULT@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(peer_.context(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(peer_.context(), TLS1_1_VERSION);
    peer_.start([](SSL *, int) {});
    EXPECT_EQ(connect(peer_.client_fd()), VELK_ERROR_UNSUPPORTED);
}

// Returns the first certificate of a PEM file, which the caller must free, or nullptr both for a
// file that cannot be opened and for one without a readable certificate.
X509 *read_certificate(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

EVP_PKEY *read_key(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return key;
}

// A server certificate from the test CA for key that names localhost, as
// its subject alternative name, or only as its subject's common name.
enum class Naming { kAltName, kCommonNameOnly };

// The certificate belongs to the caller, and so does key, which is not consumed. A null key, or a
// CA file that cannot be read, gives nullptr, so callers can pass the result of a key generation
// unchecked and test the certificate alone.
X509 *ca_issued_certificate(EVP_PKEY *key, Naming naming) {
    X509 *ca = read_certificate(pki_file("ca.pem"));
    EVP_PKEY *ca_key = read_key(pki_file("ca.key"));
    X509 *cert = X509_new();
    bool ok = ca != nullptr && ca_key != nullptr && key != nullptr && cert != nullptr;
    if (ok) {
        // Extensions exist only from version 3 on, and a new X509 starts out as version 1.
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(ca));
        // Valid from an hour ago until a day ahead. The start in the past keeps the certificate
        // valid from the moment it is made, even for a clock that lags a little.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, ca, cert, nullptr, nullptr, 0);
        X509_EXTENSION *usage = X509V3_EXT_conf_nid(nullptr, &v3, NID_ext_key_usage, "serverAuth");
        // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
        ok = usage != nullptr && X509_add_ext(cert, usage, -1) == 1;
        X509_EXTENSION_free(usage);
        if (ok && naming == Naming::kAltName) {
            X509_EXTENSION *names = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
            ok = names != nullptr && X509_add_ext(cert, names, -1) == 1;
            X509_EXTENSION_free(names);
        }
        // Signing comes last because the signature covers all the fields set above; a later change
        // would make it invalid. It is made with the CA's key, so SHA-256 suits that key whatever
        // kind of key the certificate itself carries, Ed25519 included.
        ok = ok && X509_sign(cert, ca_key, EVP_sha256()) > 0;
    }
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    // On failure the half-made certificate is freed here, which also works when X509_new itself
    // returned NULL, so the caller has nothing to clean up.
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Made for leaf.key, because the case that uses it replaces only the peer's certificate. OpenSSL
// drops a private key that does not match a new certificate of the same type, and the peer would
// then have no key to sign with.
X509 *common_name_only_certificate() {
    EVP_PKEY *key = read_key(pki_file("leaf.key"));
    X509 *cert = ca_issued_certificate(key, Naming::kCommonNameOnly);
    EVP_PKEY_free(key);
    return cert;
}

// A peer that shows the certificate chain of the PEM file chain, with root
// (a PEM file) appended to it when given, and that accepts the handshake.
std::function<void(PeerServer &)> showing(const char *chain, const char *root = nullptr) {
    // The lambda keeps only the two pointers and runs later, from the table of cases. They must
    // point to text that still exists then, as string literals do; the c_str of a temporary would
    // not.
    return [chain, root](PeerServer &p) {
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(p.context(), pki_file(chain).c_str()), 1) << chain;
        if (root != nullptr) {
            X509 *cert = read_certificate(pki_file(root));
            // The add0 form takes the certificate over, so it is not freed here, unlike the one
            // passed to SSL_CTX_use_certificate, which takes a reference of its own.
            EXPECT_EQ(SSL_CTX_add0_chain_cert(p.context(), cert), 1) << root;
        }
        p.start([](SSL *, int) {});
    };
}

TEST_F(TrustMatrixTest, HandshakeOutcomesOnTheWire) {
    struct Case {
        const char *name;
        std::function<void(PeerServer &)> peer;
        const char *host;
        int expected;
    } cases[] = {
        {"certificate naming the host", showing("server-good.pem"), "localhost", 0},
        {"certificate naming the address", showing("server-good.pem"), "127.0.0.1", 0},
        // Its common name is the host, but only subject alternative names count.
        {"certificate naming the host in its subject only",
         [](PeerServer &p) {
             X509 *cert = common_name_only_certificate();
             EXPECT_NE(cert, nullptr);
             EXPECT_EQ(SSL_CTX_use_certificate(p.context(), cert), 1);
             X509_free(cert);
             p.start([](SSL *, int) {});
         },
         "localhost", VELK_ERROR_BAD_PEER},
        {"unknown authority", showing("server-other-ca.pem"), "localhost", VELK_ERROR_CERT_VALIDATION},
        // A chain that ends in a root of its own is no more trusted for it.
        {"unknown authority, its root sent along", showing("server-other-ca.pem", "other-ca.pem"), "localhost",
         VELK_ERROR_CERT_VALIDATION},
        {"self-signed certificate", showing("server-self-signed.pem"), "localhost", VELK_ERROR_SELF_SIGNED},
        {"expired certificate", showing("server-expired.pem"), "localhost", VELK_ERROR_BAD_DATE},
        {"peer closed before the handshake", [](PeerServer &p) { p.close_server_end(); }, "localhost",
         VELK_ERROR_SOCKET_CLOSED},
        {"peer that speaks no TLS",
         [](PeerServer &p) {
             p.start([](SSL *, int fd) {
                 // Plain text where the client expects a TLS record. sizeof counts the terminating
                 // NUL, which is left out of what is sent.
                 const char text[] = "220 this is no TLS server, just text\r\n";
                 (void)!write(fd, text, sizeof text - 1);
                 char sink[4096];
                 // Keeps the connection open until the client's side is shut down at the end of
                 // the row. If the peer left at once, the client might report a closed connection
                 // instead of an answer that is not TLS.
                 while (read(fd, sink, sizeof sink) > 0) {
                 }
             },
                     true);
         },
         "localhost", VELK_ERROR_NOT_SSLV3},
        {"certificate for another name", [](PeerServer &p) { p.start([](SSL *, int) {}); }, "wrong.example.com",
         VELK_ERROR_BAD_PEER},
        {"certificate for another address", [](PeerServer &p) { p.start([](SSL *, int) {}); }, "[::1]",
         VELK_ERROR_BAD_PEER},
    };
    // Eleven peers under two kinds of trust, each with a peer and a socket of its own, because a
    // secure socket cannot repeat a handshake. soc is declared after peer and so goes first, while
    // the descriptor it was given still belongs to a live peer.
    for (const Trust &t : trusts()) {
        for (const Case &c : cases) {
            const std::string name = std::string(c.name) + ", " + t.name;
            PeerServer peer;
            c.peer(peer);
            Socket soc;
            ASSERT_EQ(velk_secure_soc_open(t.env, &soc.h), 0);
            ASSERT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, peer.client_fd()), 0);
            ASSERT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, c.host, 0), 0);
            EXPECT_EQ(velk_secure_soc_init(soc.h), c.expected) << name;
            EXPECT_EQ(ERR_peek_error(), 0u) << name;
            // The rest of the body applies to failed handshakes only: a second attempt must be
            // refused, and a read must report a closed socket. That differs from a read before any
            // handshake, which AttributeAndStateRefusals expects to be an invalid state.
            if (c.expected == 0) continue;
            // A failed handshake is not tried again, and moves no data.
            EXPECT_EQ(velk_secure_soc_init(soc.h), VELK_INVALID_STATE) << name;
            char buffer[4];
            int moved = -1;
            EXPECT_EQ(velk_secure_soc_read(soc.h, buffer, 4, &moved), VELK_ERROR_SOCKET_CLOSED) << name;
            // Unblock a peer still reading, then let it finish.
            shutdown(peer.client_fd(), SHUT_RDWR);
        }
    }
}

// Makes a 2048-bit key of the type that is bound to PSS signatures, unlike a plain RSA key. If a
// step fails the result stays nullptr, which ca_issued_certificate passes on as a missing
// certificate for the caller's assertion to catch.
EVP_PKEY *rsa_pss_key() {
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1) {
        EVP_PKEY_generate(ctx, &key);
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// A server's certificate may carry any kind of key that signs in TLS, at
// either version (Ed25519 and Ed448 sign TLS 1.2 handshakes too).
TEST_F(TrustMatrixTest, ServersWithEveryKindOfSigningKey) {
    // All the keys are made while the table is set up and freed one by one at the end of their
    // row. A row's certificate is made once and serves up to four handshakes, two versions under
    // two kinds of trust.
    struct Case {
        const char *name;
        EVP_PKEY *key;
    } cases[] = {
        {"RSA", read_key(pki_file("leaf.key"))},
        {"RSA-PSS", rsa_pss_key()},
        {"EC P-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")},
        {"EC P-384", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")},
        {"Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
        {"Ed448", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448")},
    };
    for (const Case &c : cases) {
        X509 *cert = ca_issued_certificate(c.key, Naming::kAltName);
        ASSERT_NE(cert, nullptr) << c.name;
        for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
            const std::string at = std::string(c.name) + (version == TLS1_2_VERSION ? " at TLS 1.2" : " at TLS 1.3");
            if (policy_skips_case(at, tls_policy_refuses_version(version))) continue;
            for (const Trust &t : trusts()) {
                PeerServer peer;
                // A maximum is enough to fix the version: the client accepts nothing below TLS
                // 1.2, so a limit of TLS 1.2 leaves only that, and with TLS 1.3 allowed both sides
                // pick the highest they share.
                SSL_CTX_set_max_proto_version(peer.context(), version);
                // The certificate goes in before its key. OpenSSL drops an old private key that
                // does not fit a new certificate, but refuses a private key that does not fit the
                // certificate already in place.
                ASSERT_EQ(SSL_CTX_use_certificate(peer.context(), cert), 1) << c.name;
                ASSERT_EQ(SSL_CTX_use_PrivateKey(peer.context(), c.key), 1) << c.name;
                std::atomic<int> negotiated{0};
                peer.start([&negotiated](SSL *ssl, int) { negotiated = SSL_version(ssl); });
                Socket soc;
                ASSERT_EQ(velk_secure_soc_open(t.env, &soc.h), 0);
                ASSERT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, peer.client_fd()), 0);
                ASSERT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, "localhost", 0), 0);
                EXPECT_EQ(velk_secure_soc_init(soc.h), 0) << at << ", " << t.name;
                // At TLS 1.3 the client finishes its handshake before the server has processed the
                // client's last message, so negotiated may still be 0 when the toolkit returns.
                // Only after the join has the handler stored the version.
                peer.join();
                EXPECT_EQ(negotiated, version) << at << ", " << t.name;
            }
        }
        X509_free(cert);
        EVP_PKEY_free(c.key);
    }
}

// A suite of every cipher and key exchange that the toolkit's specs or its
// defaults can reach, chosen by the client's specs or by the server.
TEST_F(TrustMatrixTest, SuitesOfEveryCipher) {
    // Rows with specs let the client decide: it offers one suite to a server that takes "ALL".
    // Rows without them turn this round, and the server's single suite picks from the client's
    // defaults. These reach suites that the two-digit specs of the other rows do not name.
    struct Case {
        const char *specs;        // the client's, nullptr for its defaults
        const char *server;       // the server's suites (TLS 1.3: its ciphersuites)
        int version;
        const char *negotiated;
        const char *suite;        // the OpenSSL name of what is negotiated
    } cases[] = {
        {"2F", "ALL", TLS1_2_VERSION, "2F", "AES128-SHA"},                 // AES-128-CBC with HMAC-SHA1
        {"3D", "ALL", TLS1_2_VERSION, "3D", "AES256-SHA256"},              // AES-256-CBC with HMAC-SHA256
        {"9C", "ALL", TLS1_2_VERSION, "9C", "AES128-GCM-SHA256"},          // AES-128-GCM
        {"9F", "ALL", TLS1_2_VERSION, "9F", "DHE-RSA-AES256-GCM-SHA384"},  // finite-field DHE, AES-256-GCM
        {"41", "ALL", TLS1_2_VERSION, "41", "CAMELLIA128-SHA"},            // Camellia-128-CBC
        {"C0", "ALL", TLS1_2_VERSION, "C0", "CAMELLIA256-SHA256"},         // Camellia-256-CBC with HMAC-SHA256
        {nullptr, "ECDHE-RSA-CHACHA20-POLY1305", TLS1_2_VERSION, "CCA8", "ECDHE-RSA-CHACHA20-POLY1305"},
        {nullptr, "TLS_CHACHA20_POLY1305_SHA256", TLS1_3_VERSION, "1303", "TLS_CHACHA20_POLY1305_SHA256"},
        {nullptr, "TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, "1301", "TLS_AES_128_GCM_SHA256"},
    };
    for (const Case &c : cases) {
        const std::string suite = c.specs != nullptr ? c.specs : c.server;
        if (policy_skips_case(suite, tls_policy_refuses_suite(c.suite))) continue;
        for (const Trust &t : trusts()) {
            const std::string name = suite + ", " + t.name;
            PeerServer peer;
            SSL_CTX_set_max_proto_version(peer.context(), c.version);
            // Lets the server choose Diffie-Hellman parameters by itself. Without any, it could
            // not use a DHE suite and the 9F row would find no common one.
            SSL_CTX_set_dh_auto(peer.context(), 1);
            // OpenSSL sets TLS 1.3 suites through a call of their own, and a cipher list does not
            // touch them, so the version decides which of the two calls restricts the server.
            if (c.version == TLS1_3_VERSION) {
                ASSERT_EQ(SSL_CTX_set_ciphersuites(peer.context(), c.server), 1) << name;
            } else {
                ASSERT_EQ(SSL_CTX_set_cipher_list(peer.context(), c.server), 1) << name;
            }
            peer.start([](SSL *, int) {});
            Socket soc;
            ASSERT_EQ(velk_secure_soc_open(t.env, &soc.h), 0);
            if (c.specs != nullptr) {
                ASSERT_EQ(velk_attribute_set_buffer(soc.h, VELK_V3_CIPHER_SPECS, c.specs, 0), 0) << name;
            }
            ASSERT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, peer.client_fd()), 0);
            ASSERT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, "localhost", 0), 0);
            EXPECT_EQ(velk_secure_soc_init(soc.h), 0) << name;
            // A suite whose first byte is zero reads back as two digits, such as 9C, and the
            // others as four: CCA8 for the ChaCha20 suite of TLS 1.2, 1301 or 1303 at TLS 1.3.
            EXPECT_EQ(read_back(soc.h, VELK_CONNECT_CIPHER_SPEC), c.negotiated) << name;
        }
    }
}

// A client certificate that the key database holds but the TLS layer
// refuses at its security level (here a 1024-bit RSA key) is refused when
// its label is selected, as a bad certificate.
TEST(KeyDatabaseLabelTest, ACertificateBelowTheSecurityLevelIsABadCertificate) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The function takes its last argument as a variadic one and reads a size_t for RSA. The cast
    // matters, since a plain int would be passed with a different width.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    X509 *cert = ca_issued_certificate(key, Naming::kAltName);
    ASSERT_NE(cert, nullptr);
    // The friendly name given here is the label that the socket selects below. The zeros leave the
    // algorithms and iteration counts to OpenSSL's defaults.
    PKCS12 *p12 = PKCS12_create(TestPki::kdb_password(), "weak client", key, cert, nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    const std::string kdb = dir.file("weak.kdb");
    FILE *f = std::fopen(kdb.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(i2d_PKCS12_fp(f, p12), 1);
    std::fclose(f);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(key);

    Environment env;
    // Opening the key database must succeed. The weak key is no reason to refuse the whole file;
    // it counts only when its label is selected.
    ASSERT_EQ(initialise(env, kdb, TestPki::kdb_password()), 0);
    Socket soc;
    ASSERT_EQ(velk_secure_soc_open(env.h, &soc.h), 0);
    EXPECT_EQ(velk_attribute_set_buffer(soc.h, VELK_KEYRING_LABEL, "weak client", 0), VELK_ERROR_BAD_CERTIFICATE);
    // A refused label must not stick: the attribute still reads as empty, as if it had not been
    // set.
    EXPECT_EQ(read_back(soc.h, VELK_KEYRING_LABEL), "") << "no label taken";
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// Where OpenSSL's configuration loads providers of its own, the toolkit
// leaves its TLS contexts to the library context so configured: the servers
// and suites above connect there too (the two tests run again in a child
// under such a configuration).
TEST(ConfiguredOpenSslTest, ServersAndSuitesUnderAConfigurationWithOtherProviders) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string conf = dir.file("openssl.cnf");
    // The default provider is listed along with the legacy one because OpenSSL loads it by itself
    // only as long as no other provider is activated. With legacy alone, the usual ciphers and
    // digests would be missing.
    write_file(conf,
               "openssl_conf = init\n[init]\nproviders = providers\n"
               "[providers]\ndefault = activated\nlegacy = activated\n[activated]\nactivate = 1\n",
               0600);
    EXPECT_EQ(velk_test::run_tests_in_child(
                  "HandshakeTest.ServersWithEveryKindOfSigningKey:HandshakeTest.SuitesOfEveryCipher",
                  [&conf] { setenv("OPENSSL_CONF", conf.c_str(), 1); }),
              "");
}

// Users run the toolkit under their system's OpenSSL policy. Under the
// configuration that the tests were started with (the system's, or the one
// OPENSSL_CONF named then; the test runs itself again in a child for it), a
// handshake with the defaults negotiates the highest version the policy
// allows, a server of a version it removes is refused, and cipher specs
// naming only suites it removes are refused while the others are used.
TEST(ConfiguredOpenSslTest, TheConfigurationTheTestsStartedWithIsHonoured) {
    // In the process the tests normally run in, this branch starts a child that runs only this
    // test, named through GoogleTest's own record of it, and then returns. In the child the outer
    // configuration is in force, so the condition is false and the checks below run instead of
    // starting yet another child.
    if (!velk_test::under_outer_openssl_configuration()) {
        const ::testing::TestInfo *self = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(velk_test::run_tests_in_child(std::string(self->test_suite_name()) + "." + self->name(),
                                                velk_test::restore_outer_openssl_configuration),
                  "");
        return;
    }
    const char *conf = std::getenv("OPENSSL_CONF");
    std::cout << "under the OpenSSL configuration " << (conf != nullptr ? conf : "of the system") << std::endl;
    ASSERT_TRUE(test_pki().ready()) << test_pki().error;
    Environment env;
    ASSERT_EQ(initialise(env, pki_file("client.kdb"), TestPki::kdb_password()), 0);
    // tls_policy_refuses_version gives the reason for a refusal, or an empty string when the
    // version is allowed, so empty means that TLS 1.3 can be used.
    const bool tls13 = tls_policy_refuses_version(TLS1_3_VERSION).empty();

    struct Server {
        const char *name;
        int version;  // the only one it speaks; 0: the configuration's
    } servers[] = {{"a server with the configuration's defaults", 0}, {"a TLS 1.2 server", TLS1_2_VERSION}};
    for (const Server &server : servers) {
        PeerServer peer;
        if (server.version != 0) {
            SSL_CTX_set_min_proto_version(peer.context(), server.version);
            SSL_CTX_set_max_proto_version(peer.context(), server.version);
        }
        peer.start([](SSL *, int) {});
        Socket soc;
        ASSERT_EQ(velk_secure_soc_open(env.h, &soc.h), 0);
        ASSERT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, peer.client_fd()), 0);
        ASSERT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, "localhost", 0), 0);
        // A server with version 0 has no single version that could be refused, so its handshake
        // must succeed. For the TLS 1.2 server the policy decides which of the two outcomes is
        // right, and both are checked.
        const std::string refused = server.version != 0 ? tls_policy_refuses_version(server.version) : "";
        const int rc = velk_secure_soc_init(soc.h);
        if (!refused.empty()) {
            std::cout << server.name << ": refused, as the policy says: " << refused << std::endl;
            EXPECT_EQ(rc, VELK_ERROR_UNSUPPORTED) << server.name;
            continue;
        }
        EXPECT_EQ(rc, 0) << server.name;
        // With the configuration's defaults on both sides, TLS 1.3 is expected exactly when the
        // policy allows it. The TLS 1.2 server must not end up there, so the comparison below
        // expects false for it.
        const bool at13 = server.version == 0 ? tls13 : server.version == TLS1_3_VERSION;
        EXPECT_EQ(read_back(soc.h, VELK_CONNECT_CIPHER_SPEC).substr(0, 2) == "13", at13)
            << server.name << ": a suite of TLS 1.3 (13xx) or not";
    }

    // The two suites differ in their key exchange, RSA for 9C and ephemeral Diffie-Hellman for 9F.
    // A policy that drops RSA key exchange thus removes the first and can still leave the second
    // for a real handshake.
    struct Specs {
        const char *specs;
        const char *suite;  // the one suite they name
    } specs[] = {{"9C", "AES128-GCM-SHA256"}, {"9F", "DHE-RSA-AES256-GCM-SHA384"}};
    for (const Specs &c : specs) {
        PeerServer peer;  // started only for specs that are taken
        Socket soc;
        ASSERT_EQ(velk_secure_soc_open(env.h, &soc.h), 0);
        const std::string refused = tls_policy_refuses_suite(c.suite);
        const int rc = velk_attribute_set_buffer(soc.h, VELK_V3_CIPHER_SPECS, c.specs, 0);
        if (!refused.empty()) {
            std::cout << c.specs << ": refused, as the policy says: " << refused << std::endl;
            EXPECT_EQ(rc, VELK_ERROR_BAD_V3_CIPHER) << c.specs;
            // The socket is new and had no list before, so after the refusal there is nothing for
            // it to keep and the attribute reads as empty.
            EXPECT_EQ(read_back(soc.h, VELK_V3_CIPHER_SPECS), "") << c.specs;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.specs;
        // The server is held to TLS 1.2 because the specs name suites of that version. At TLS 1.3
        // a suite outside the list would be negotiated and the read back below could not equal the
        // specs.
        SSL_CTX_set_min_proto_version(peer.context(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(peer.context(), TLS1_2_VERSION);
        SSL_CTX_set_dh_auto(peer.context(), 1);
        ASSERT_EQ(SSL_CTX_set_cipher_list(peer.context(), "ALL"), 1);
        peer.start([](SSL *, int) {});
        ASSERT_EQ(velk_attribute_set_numeric_value(soc.h, VELK_FD, peer.client_fd()), 0);
        ASSERT_EQ(velk_attribute_set_buffer(soc.h, VELK_PEER_HOST_NAME, "localhost", 0), 0);
        EXPECT_EQ(velk_secure_soc_init(soc.h), 0) << c.specs;
        EXPECT_EQ(read_back(soc.h, VELK_CONNECT_CIPHER_SPEC), c.specs);
    }
}

// The write end of a pipe is a valid descriptor, so connect can set it without an error, and only
// the handshake finds out: socket calls on a pipe fail with ENOTSOCK. The code must be the one for
// an I/O error, not the one for a closed connection. The test made the pipe and closes both ends
// itself.
TEST_F(HandshakeTest, ADescriptorThatIsNoSocket) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_EQ(connect(pipe_fds[1]), VELK_ERROR_IO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

}  // namespace
