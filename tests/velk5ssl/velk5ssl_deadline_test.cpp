// velk5ssl_deadline_test.cpp: the time limit of a secure socket
// (VELK_IO_TIMEOUT) against peers that stall: one that never answers the
// ClientHello, one that stops half-way through its part of the handshake,
// one that sends 3 bytes of a record and then waits, and one that reads
// nothing while the client writes. Each handshake, read or write must give
// VELK_ERROR_TIMED_OUT once the limit has passed, and soon after (the bounds
// are wide: this is no measure of speed), whether the descriptor blocks or
// not, and with signals interrupting its waits; the descriptor's flags stay
// as they were. A read out of time leaves the socket usable: the rest of the
// record, once it comes, is read whole. After a handshake or write out of
// time the socket moves no more data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "velk_fixture.h"
#include "velkcodes.h"
#include "velkssl.h"

namespace {

using qorldap_test::test_pki;
using qorldap_test::TestPki;
using velk_test::Environment;
using velk_test::initialise;
using velk_test::PeerServer;
using velk_test::pki_file;
using velk_test::Socket;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kLimitMs = 250;
// Past the limit, a call has this long to return.
constexpr milliseconds kMargin{500};

// ---- Peers that stall until the test releases them ------------------------------------

using Released = std::shared_future<void>;

// Waits for the test's release, or a while: a toolkit that waits without
// limit then fails the test instead of hanging it. Then ends the stream.
void stall(int fd, const Released &released) {
    released.wait_for(std::chrono::seconds(5));
    shutdown(fd, SHUT_RDWR);
}

// Never answers the ClientHello.
void answer_nothing(int fd, const Released &released) { stall(fd, released); }

// Answers the ClientHello with the first half of the server's first flight.
void answer_half(SSL_CTX *ctx, int fd, const Released &released) {
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    char buffer[16384];
    while (BIO_ctrl_pending(out) == 0) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        BIO_write(in, buffer, static_cast<int>(n));
        (void)SSL_accept(ssl);  // wants more of the ClientHello, or has answered it
    }
    char *flight = nullptr;
    long size = BIO_get_mem_data(out, &flight);
    if (size > 0) (void)!write(fd, flight, static_cast<size_t>(size) / 2);
    stall(fd, released);
    SSL_free(ssl);
}

// After the handshake, sends the first 3 bytes of a record holding text,
// and the rest once released.
void send_record_in_two(SSL *ssl, int fd, const std::string &text, const Released &released) {
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, out);
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    char *record = nullptr;
    long size = BIO_get_mem_data(out, &record);
    ASSERT_GT(size, 3);
    (void)!write(fd, record, 3);
    released.wait_for(std::chrono::seconds(5));
    (void)!write(fd, record + 3, static_cast<size_t>(size) - 3);
    stall(fd, released);
}

// ---- The cases ---------------------------------------------------------------------

void ignore_signal(int) {}

enum class Call { kHandshake, kRead, kWrite };
enum class Peer { kSilent, kHalfHandshake, kThreeBytes, kNotReading };

struct Case {
    const char *name;
    Call call;
    Peer peer;
    bool nonblocking;
    bool interrupted;  // signals keep arriving during the call
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class DeadlineTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_pki().ready()) << test_pki().error;
        ASSERT_EQ(initialise(env_, pki_file("client.kdb"), TestPki::kdb_password()), 0);
        ASSERT_EQ(velk_secure_soc_open(env_.h, &soc_.h), 0);
    }

    void start_peer(Peer peer, PeerServer &server, const Released &released) {
        SSL_CTX *ctx = server.context();
        switch (peer) {
            case Peer::kSilent:
                server.start([released](SSL *, int fd) { answer_nothing(fd, released); }, true);
                break;
            case Peer::kHalfHandshake:
                server.start([ctx, released](SSL *, int fd) { answer_half(ctx, fd, released); }, true);
                break;
            case Peer::kThreeBytes:
                server.start([this, released](SSL *ssl, int fd) { send_record_in_two(ssl, fd, text_, released); });
                break;
            case Peer::kNotReading:
                server.start([released](SSL *, int fd) { stall(fd, released); });
                break;
        }
    }

    // Runs call, with signals arriving meanwhile when interrupted; returns
    // its code and stores how long it took.
    int timed(const std::function<int()> &call, bool interrupted, Clock::duration *took) {
        struct sigaction action {}, saved{};
        action.sa_handler = ignore_signal;  // no SA_RESTART
        sigaction(SIGUSR1, &action, &saved);
        std::atomic<bool> done{false};
        std::thread signaller;
        if (interrupted) {
            pthread_t caller = pthread_self();
            signaller = std::thread([&done, caller] {
                // Bounded: a wait that restarted in full on each signal
                // would outlast the margin, not the test.
                for (int i = 0; i < 400 && !done.load(); i++) {
                    pthread_kill(caller, SIGUSR1);
                    std::this_thread::sleep_for(milliseconds(5));
                }
            });
        }
        Clock::time_point start = Clock::now();
        int rc = call();
        *took = Clock::now() - start;
        done = true;
        if (signaller.joinable()) signaller.join();
        sigaction(SIGUSR1, &saved, nullptr);
        return rc;
    }

    Environment env_;
    Socket soc_;
    const std::string text_ = "the rest of the record";
};

TEST_P(DeadlineTest, TheCallEndsInTimeAndLeavesTheSocketAsPromised) {
    const Case &c = GetParam();
    PeerServer server;
    std::promise<void> release;  // broken, and so released, however the test ends
    Released released = release.get_future().share();
    start_peer(c.peer, server, released);
    int fd = server.client_fd();
    if (c.nonblocking) {
        ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    }
    const int flags = fcntl(fd, F_GETFL);
    ASSERT_EQ(velk_attribute_set_numeric_value(soc_.h, VELK_FD, fd), 0);
    ASSERT_EQ(velk_attribute_set_buffer(soc_.h, VELK_PEER_HOST_NAME, "localhost", 0), 0);
    // The handshake has its limit from the start; reads and writes get it
    // once the handshake is done, without one.
    if (c.call != Call::kHandshake) {
        ASSERT_EQ(velk_secure_soc_init(soc_.h), 0);
    }
    ASSERT_EQ(velk_attribute_set_numeric_value(soc_.h, VELK_IO_TIMEOUT, kLimitMs), 0);

    char buffer[64];
    int moved = -1;
    const std::string upload(8 << 20, 'u');  // more than the socket pair holds
    std::function<int()> call;
    switch (c.call) {
        case Call::kHandshake:
            call = [&] { return velk_secure_soc_init(soc_.h); };
            break;
        case Call::kRead:
            call = [&] { return velk_secure_soc_read(soc_.h, buffer, sizeof buffer, &moved); };
            break;
        case Call::kWrite:
            call = [&] { return velk_secure_soc_write(soc_.h, upload.data(), static_cast<int>(upload.size()), &moved); };
            break;
    }
    Clock::duration took{};
    EXPECT_EQ(timed(call, c.interrupted, &took), VELK_ERROR_TIMED_OUT);
    EXPECT_GE(took, milliseconds(kLimitMs));
    EXPECT_LE(took, milliseconds(kLimitMs) + kMargin);
    EXPECT_EQ(moved, c.call == Call::kHandshake ? -1 : 0);
    EXPECT_EQ(fcntl(fd, F_GETFL), flags) << "the descriptor's flags are left alone";

    if (c.call == Call::kRead) {
        int pending = -1;
        EXPECT_EQ(velk_attribute_get_numeric_value(soc_.h, VELK_BYTES_PENDING, &pending), 0);
        EXPECT_EQ(pending, 0);
        release.set_value();
        ASSERT_EQ(velk_attribute_set_numeric_value(soc_.h, VELK_IO_TIMEOUT, 10000), 0);
        EXPECT_EQ(velk_secure_soc_read(soc_.h, buffer, sizeof buffer, &moved), 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(moved > 0 ? moved : 0)), text_);
    } else {
        EXPECT_EQ(velk_secure_soc_read(soc_.h, buffer, sizeof buffer, &moved), VELK_ERROR_SOCKET_CLOSED);
        EXPECT_EQ(velk_secure_soc_write(soc_.h, buffer, 1, &moved), VELK_ERROR_SOCKET_CLOSED);
        if (c.call == Call::kHandshake) {
            EXPECT_EQ(velk_secure_soc_init(soc_.h), VELK_INVALID_STATE);
        }
    }
    // A peer blocked in a read of its own gets the end of the stream.
    shutdown(fd, SHUT_RDWR);
}

const Case kCases[] = {
    {"HandshakeSilentPeer", Call::kHandshake, Peer::kSilent, false, false},
    {"HandshakeSilentPeerNonBlocking", Call::kHandshake, Peer::kSilent, true, false},
    {"HandshakeHalfAnswered", Call::kHandshake, Peer::kHalfHandshake, false, false},
    {"HandshakeHalfAnsweredInterrupted", Call::kHandshake, Peer::kHalfHandshake, false, true},
    {"ReadThreeBytesOfARecord", Call::kRead, Peer::kThreeBytes, false, false},
    {"ReadThreeBytesOfARecordNonBlocking", Call::kRead, Peer::kThreeBytes, true, false},
    {"ReadThreeBytesOfARecordInterrupted", Call::kRead, Peer::kThreeBytes, false, true},
    {"WritePeerNotReading", Call::kWrite, Peer::kNotReading, false, false},
    {"WritePeerNotReadingNonBlocking", Call::kWrite, Peer::kNotReading, true, false},
};

INSTANTIATE_TEST_SUITE_P(Stalls, DeadlineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

}  // namespace
