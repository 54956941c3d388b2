// The extensions against the tests' real directory server: Who am I? and
// Password Modify asynchronously with their readers, Cancel (RFC 3909) of a
// search in progress and of operations that are not, handles made by
// ldap_create and connected by ldap_connect, and handles on a socket the
// test opened itself (ldap_init_fd).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "ldap.h"
#include "slapd_server.h"

namespace {

using qorldap_test::SlapdServer;

// Together the values come to 1000 × 16000 bytes, about 16 MB, far more than a client with a
// 4096-byte receive buffer takes in without reading. The cancel test also uses the count as the
// bound a cut-short search has to stay under.
constexpr int kBigEntries = 1000;
constexpr size_t kValueSize = 16000;

// Lets unique_ptr end the session when a test leaves early through a fatal assertion. unique_ptr
// skips the deleter for a null handle.
struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbind>;

struct MsgFree {
    void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;

// Entries large enough that a search of them all fills the socket buffers
// between slapd and a client that does not read (and receives into a small
// buffer): slapd is then still sending when the Cancel arrives.
std::string write_ldif() {
    // Each test runs in a process of its own, several at once: a file each.
    std::string path = testing::TempDir() + "extensions_slapd_test." + std::to_string(getpid()) + ".ldif";
    // The stream is flushed and closed when the function returns, so the caller is given the path
    // of a complete file.
    std::ofstream out(path);
    std::string big(kValueSize, 'x');
    // The parent entry has to come first, since the directory takes an entry only under one that
    // exists. The empty line ends each LDIF record.
    out << "dn: ou=bulk,dc=example,dc=com\nobjectClass: organizationalUnit\nou: bulk\n\n";
    for (int i = 0; i < kBigEntries; i++) {
        out << "dn: cn=bulk" << i << ",ou=bulk,dc=example,dc=com\nobjectClass: organizationalRole\ncn: bulk" << i
            << "\ndescription: " << big << "\n\n";
    }
    return path;
}

// The first call writes the LDIF and starts the server; later calls in the same process get the
// same object. What one test changes in the directory is therefore seen by the tests that follow
// it in that process.
SlapdServer &server() {
    static SlapdServer *s = [] {
        std::string ldif = write_ldif();
        qorldap_test::SlapdOptions options;
        options.extra_ldif = ldif;
        auto *made = new SlapdServer(options);
        // The file goes as soon as the constructor returns, so the constructor must have finished
        // loading it by then.
        std::remove(ldif.c_str());
        return made;
    }();
    return *s;
}

// Bounds both the wait for the network and the wait for a result, so a server that stays silent
// fails a test instead of hanging it. An ASSERT here leaves only this helper; the calling test
// carries on.
void bound_waits(LDAP *ld) {
    struct timeval tv = {10, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv), LDAP_SUCCESS);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv), LDAP_SUCCESS);
}

// The whole result of msgid, within 10 seconds.
Message result_of(LDAP *ld, int msgid, int *type) {
    struct timeval tv = {10, 0};
    // Stays null when ldap_result times out (type 0) or fails (type -1). The Message returned is
    // then empty, so callers check the type before they use it.
    LDAPMessage *res = nullptr;
    *type = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    return Message(res);
}

// A socket connected to the server; with a receive buffer of small_buffer
// bytes when that is not 0.
int socket_to_server(int small_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) return -1;
    // The size has to be set before connect, because TCP settles its window scaling during the
    // handshake.
    if (small_buffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(server().port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the descriptor here, so callers have only the -1 to test and nothing
    // to release.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A missing value reads "(null)" and an empty one reads "", which keeps the two apart in
// comparisons. The length comes from bv_len, so the bytes need no terminator.
std::string text_of(const struct berval *bv) {
    return bv == nullptr ? "(null)" : std::string(bv->bv_val, bv->bv_len);
}

class ExtensionsSlapd : public ::testing::Test {
  protected:
    // The fatal assertion keeps the test body from running when the server did not start, and
    // prints the server's own error text.
    void SetUp() override { ASSERT_TRUE(server().running()) << server().error(); }

    // A null user gives a handle on which no bind is made, which the server treats as anonymous.
    // ldap_init itself opens no connection; the first request does. A refused bind is recorded as
    // a failure, but the handle is still returned.
    static Handle connect_as(const qorldap_test::SlapdUser *user) {
        Handle ld(ldap_init(server().host(), server().port()));
        EXPECT_NE(ld, nullptr);
        if (ld == nullptr) return ld;
        bound_waits(ld.get());
        if (user != nullptr) {
            EXPECT_EQ(ldap_simple_bind_s(ld.get(), user->dn, user->password), LDAP_SUCCESS);
        }
        return ld;
    }
};

TEST_F(ExtensionsSlapd, WhoAmIAsynchronouslyForEachIdentity) {
    const qorldap_test::SlapdUser alice = SlapdServer::alice();
    struct Case {
        const char *name;
        const qorldap_test::SlapdUser *user;
        std::string expected;
    } cases[] = {
        {"anonymous", nullptr, ""},
        {"alice", &alice, std::string("dn:") + alice.dn},
    };
    // Each row opens its own handle, so the identity bound for one cannot carry over to the next.
    for (const Case &c : cases) {
        Handle ld = connect_as(c.user);
        int msgid = 0;
        ASSERT_EQ(ldap_whoami(ld.get(), nullptr, nullptr, &msgid), LDAP_SUCCESS) << c.name;
        int type = 0;
        Message res = result_of(ld.get(), msgid, &type);
        ASSERT_EQ(type, LDAP_RES_EXTENDED) << c.name;
        struct berval *authzid = nullptr;
        EXPECT_EQ(ldap_parse_whoami(ld.get(), res.get(), &authzid), LDAP_SUCCESS) << c.name;
        // For the anonymous row this asks for a value that is present and empty: a null authzid
        // would read "(null)" and fail.
        EXPECT_EQ(text_of(authzid), c.expected) << c.name;
        ber_bvfree(authzid);
        // The last argument is 0 because res still owns the message; 1 would free it here and
        // again in the deleter.
        EXPECT_EQ(ldap_result2error(ld.get(), res.get(), 0), LDAP_SUCCESS) << c.name;
    }
}

TEST_F(ExtensionsSlapd, PasswdAsynchronouslySetsGeneratesAndRefuses) {
    const qorldap_test::SlapdUser bob = SlapdServer::bob();
    Handle ld = connect_as(&bob);
    // A berval holds a non-const pointer, hence the cast. The length is counted without the
    // terminating zero.
    struct berval old_pw = {static_cast<ber_len_t>(std::strlen(bob.password)), const_cast<char *>(bob.password)};
    struct berval wrong = {5, const_cast<char *>("wrong")};
    struct berval next = {8, const_cast<char *>("bob-next")};
    // The order of the rows matters. The refused change leaves the password alone, the second row
    // sets "bob-next", and the third gives "bob-next" as its old password, so it works only after
    // the second.
    struct Case {
        const char *name;
        struct berval *oldpw;
        struct berval *newpw;
        int code;
        bool generated;
    } cases[] = {
        {"wrong old password", &wrong, &next, LDAP_UNWILLING_TO_PERFORM, false},
        {"chosen password", &old_pw, &next, LDAP_SUCCESS, false},
        {"generated password", &next, nullptr, LDAP_SUCCESS, true},
    };
    // Follows the password the server should hold after each row, for the bind and the restoring
    // change at the end.
    std::string current = bob.password;
    for (const Case &c : cases) {
        int msgid = 0;
        ASSERT_EQ(ldap_passwd(ld.get(), nullptr, c.oldpw, c.newpw, nullptr, nullptr, &msgid), LDAP_SUCCESS)
            << c.name;
        int type = 0;
        Message res = result_of(ld.get(), msgid, &type);
        ASSERT_EQ(type, LDAP_RES_EXTENDED) << c.name;
        // Starts with a pointer that is not null, so the check on bv_val below shows that the
        // parser itself clears it when the server generated no password.
        struct berval made = {1, reinterpret_cast<char *>(&type)};
        EXPECT_EQ(ldap_parse_passwd(ld.get(), res.get(), &made), LDAP_SUCCESS) << c.name;
        int code = -1;
        // Parsing succeeds even when the server refused the change. The server's verdict is read
        // from the handle, as LDAP_UNWILLING_TO_PERFORM is for the first row.
        ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &code);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(made.bv_val != nullptr, c.generated) << c.name;
        // Has to run before the free below, because the generated password is copied out of the
        // buffer that made points to.
        if (c.code == LDAP_SUCCESS) current = c.generated ? text_of(&made) : text_of(c.newpw);
        std::free(made.bv_val);
    }
    // A second handle, not yet bound, shows that the directory really took the last password: the
    // bind succeeds only with it.
    Handle again = connect_as(nullptr);
    EXPECT_EQ(ldap_simple_bind_s(again.get(), bob.dn, current.c_str()), LDAP_SUCCESS);
    // Back to the seeded password for the other tests.
    struct berval now = {static_cast<ber_len_t>(current.size()), current.data()};
    // Old and new change places here: the present password authorizes the change and the seeded
    // one is set. No user is named, so the change applies to the identity bound just above.
    EXPECT_EQ(ldap_passwd_s(again.get(), nullptr, &now, &old_pw, nullptr, nullptr, nullptr), LDAP_SUCCESS);
}

TEST_F(ExtensionsSlapd, CancelEndsASearchInProgress) {
    // The small receive buffer leaves little room on the client's side, so the server's writes
    // stall early.
    int fd = socket_to_server(4096);
    ASSERT_GE(fd, 0);
    LDAP *raw = nullptr;
    ASSERT_EQ(ldap_init_fd(fd, LDAP_PROTO_TCP, nullptr, &raw), LDAP_SUCCESS);
    // From here the handle closes the socket, so the test never closes fd itself.
    Handle ld(raw);
    bound_waits(ld.get());
    int search = 0;
    ASSERT_EQ(ldap_search_ext(ld.get(), "ou=bulk,dc=example,dc=com", LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                              nullptr, 0, nullptr, nullptr, nullptr, 0, &search),
              LDAP_SUCCESS);
    // Nothing is read: the server is held up writing the entries.
    usleep(200 * 1000);
    // The answer to the Cancel comes on the connection that is still carrying entries. The call
    // has to read past those and keep them for the search, whose own result is fetched next.
    EXPECT_EQ(ldap_cancel_s(ld.get(), search, nullptr, nullptr), LDAP_SUCCESS);
    int type = 0;
    Message res = result_of(ld.get(), search, &type);
    ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
    // Fewer than the 1000 entries shows that the search was cut short and had not simply run to
    // its end.
    EXPECT_LT(ldap_count_entries(ld.get(), res.get()), kBigEntries);
    // The cancelled search still gets a final message of its own, and that one carries
    // LDAP_CANCELLED, while the Cancel itself reported success.
    EXPECT_EQ(ldap_result2error(ld.get(), res.get(), 0), LDAP_CANCELLED);
    // The handle goes on serving.
    EXPECT_EQ(ldap_whoami_s(ld.get(), nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    struct berval *authzid = nullptr;
    EXPECT_EQ(ldap_whoami_s(ld.get(), &authzid, nullptr, nullptr), LDAP_SUCCESS);
    ber_bvfree(authzid);
}

TEST_F(ExtensionsSlapd, CancelOfNothingInProgress) {
    Handle ld = connect_as(nullptr);
    int finished = 0;
    ASSERT_EQ(ldap_search_ext(ld.get(), SlapdServer::base_dn(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &finished),
              LDAP_SUCCESS);
    int type = 0;
    // The returned Message is a temporary, freed at the end of this statement. Only the fact that
    // the search has finished matters here.
    ASSERT_NE(result_of(ld.get(), finished, &type), nullptr);
    ASSERT_EQ(type, LDAP_RES_SEARCH_RESULT);
    // A search whose result has been read may still be winding down in
    // slapd: it answers that one "too late" until it has let go of it.
    struct Case {
        const char *name;
        int cancelid;
        // or_code is a second answer that is also accepted; rows with a single right answer repeat
        // the first.
        int code, or_code;
    } cases[] = {
        {"finished", finished, LDAP_NO_SUCH_OPERATION, LDAP_TOO_LATE},
        {"never sent", 31000, LDAP_NO_SUCH_OPERATION, LDAP_NO_SUCH_OPERATION},
        {"refused id", 0, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
    };
    for (const Case &c : cases) {
        int rc = ldap_cancel_s(ld.get(), c.cancelid, nullptr, nullptr);
        EXPECT_TRUE(rc == c.code || rc == c.or_code) << c.name << ": " << rc;
        int code = -1;
        ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &code);
        // The code kept in the handle must equal the one returned, also for id 0, which is refused
        // as a parameter error.
        EXPECT_EQ(code, rc) << c.name;
    }
    int msgid = 0;
    // Success here means only that the request was sent. The server's answer to the unknown id is
    // in the message read below.
    ASSERT_EQ(ldap_cancel(ld.get(), 31001, nullptr, nullptr, &msgid), LDAP_SUCCESS);
    Message res = result_of(ld.get(), msgid, &type);
    ASSERT_EQ(type, LDAP_RES_EXTENDED);
    EXPECT_EQ(ldap_result2error(ld.get(), res.get(), 0), LDAP_NO_SUCH_OPERATION);
}

TEST_F(ExtensionsSlapd, CreatedHandleConnectsOnRequest) {
    LDAP *raw = nullptr;
    ASSERT_EQ(ldap_create(&raw), LDAP_SUCCESS);
    Handle ld(raw);
    bound_waits(ld.get());
    // Starts at -2, so that the -1 read below can only have been written by the library as its
    // mark for no connection.
    int fd = -2;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
    EXPECT_EQ(fd, -1);
    std::string uri = "ldap://127.0.0.1:" + std::to_string(server().port());
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, uri.c_str()), LDAP_SUCCESS);
    ASSERT_EQ(ldap_connect(ld.get()), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DESC, &fd), LDAP_SUCCESS);
    EXPECT_GE(fd, 0);
    // F_GETFD succeeds only on an open descriptor, so this proves more than a number that is not
    // negative.
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    // Connected already: the same connection stays.
    int again = -2;
    EXPECT_EQ(ldap_connect(ld.get()), LDAP_SUCCESS);
    ldap_get_option(ld.get(), LDAP_OPT_DESC, &again);
    EXPECT_EQ(again, fd);
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), SlapdServer::alice().dn, SlapdServer::alice().password), LDAP_SUCCESS);
}

TEST_F(ExtensionsSlapd, ConnectReportsAServerThatIsNotThere) {
    LDAP *raw = nullptr;
    ASSERT_EQ(ldap_create(&raw), LDAP_SUCCESS);
    Handle ld(raw);
    bound_waits(ld.get());
    // A port of this host that nothing listens on: the one of a socket just closed.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one. getsockname then
    // tells which it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    close(probe);
    std::string uri = "ldap://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, uri.c_str()), LDAP_SUCCESS);
    EXPECT_EQ(ldap_connect(ld.get()), LDAP_SERVER_DOWN);
    int code = -1, fd = -2;
    ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &code);
    ldap_get_option(ld.get(), LDAP_OPT_DESC, &fd);
    EXPECT_EQ(code, LDAP_SERVER_DOWN);
    // A failed connect must leave the handle without a descriptor.
    EXPECT_EQ(fd, -1);
}

TEST_F(ExtensionsSlapd, HandleOnTheProgramsSocket) {
    int fd = socket_to_server();
    ASSERT_GE(fd, 0);
    LDAP *raw = nullptr;
    // The URL opens nothing, since the socket is connected already; it is what LDAP_OPT_URI gives
    // back below.
    std::string url = "ldap://127.0.0.1:" + std::to_string(server().port());
    ASSERT_EQ(ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &raw), LDAP_SUCCESS);
    Handle ld(raw);
    bound_waits(ld.get());
    int desc = -2;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DESC, &desc), LDAP_SUCCESS);
    EXPECT_EQ(desc, fd);
    char *uri = nullptr;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_URI, &uri), LDAP_SUCCESS);
    EXPECT_STREQ(uri, url.c_str());
    // The option hands out a string that belongs to the caller, so it is released here.
    ldap_memfree(uri);
    EXPECT_EQ(ldap_connect(ld.get()), LDAP_SUCCESS);
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), SlapdServer::alice().dn, SlapdServer::alice().password), LDAP_SUCCESS);
    struct berval *authzid = nullptr;
    EXPECT_EQ(ldap_whoami_s(ld.get(), &authzid, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(text_of(authzid), std::string("dn:") + SlapdServer::alice().dn);
    ber_bvfree(authzid);
    // The inode is noted while the socket is open, so that a later file under the same descriptor
    // number can be told from it.
    struct stat before {};
    ASSERT_EQ(fstat(fd, &before), 0);
    // release() takes the pointer out of the Handle first; otherwise its destructor would unbind
    // the same session again.
    EXPECT_EQ(ldap_unbind(ld.release()), LDAP_SUCCESS);
    // The handle owned the socket: the descriptor is closed (or, reused
    // meanwhile by another thread of the process, names another file).
    struct stat after {};
    EXPECT_TRUE(fstat(fd, &after) != 0 || after.st_ino != before.st_ino);
}

}  // namespace
