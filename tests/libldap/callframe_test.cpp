// Tests of the call frame (validate the handle, take its lock, run the work,
// release the lock) through the locking entry points of the error module:
// what each answers for a NULL handle, a foreign handle and a lock that
// cannot be taken, what it leaves in ld_errno, and the frame's traces.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ldap-int.h"
#include "trace_capture.h"

namespace {

using qorldap_test::capture_stderr;
using qorldap_test::TraceCapture;

struct Unbinder {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, Unbinder>;

constexpr int kCallerErrno = LDAP_TIMELIMIT_EXCEEDED;  // left by "an earlier call"
constexpr int kExtError = 42;
constexpr int kKeepsErrno = -1;

// A BindResponse with result code compareTrue, as the exchange would hand it
// out; ldap_msgfree releases it.
LDAPMessage *new_result_message() {
    static const unsigned char op[] = {0x61, 0x07, 0x0a, 0x01, LDAP_COMPARE_TRUE, 0x04, 0x00, 0x04, 0x00};
    auto *msg = static_cast<LDAPMessage *>(std::calloc(1, sizeof(LDAPMessage)));
    msg->lm_msgtype = LDAP_RES_BIND;
    berval bv{sizeof op, const_cast<char *>(reinterpret_cast<const char *>(op))};
    msg->lm_ber = ber_init(&bv);
    return msg;
}

int call_perror(LDAP *ld) {
    capture_stderr([&] { ldap_perror(ld, "pfx"); });
    return 0;
}

int call_result2error(LDAP *ld) {
    LDAPMessage *msg = new_result_message();
    int rc = ldap_result2error(ld, msg, 1);
    // A refused call leaves the message with the caller; releasing it here
    // turns a wrong release by the library into a double free.
    if (rc == LDAP_PARAM_ERROR || rc == LDAP_LOCAL_ERROR) ldap_msgfree(msg);
    return rc;
}

int call_set_lderrno(LDAP *ld) { return ldap_set_lderrno(ld, LDAP_BUSY, "dc=new", "new text"); }

int call_get_exterror(LDAP *ld) { return ldap_get_exterror(ld); }

struct EntryPoint {
    const char *name;
    int (*call)(LDAP *ld);
    int invalid;            // answer to a NULL or foreign handle
    int lock_failure;       // answer when the lock cannot be taken
    int errno_after_lock_failure;
    int valid;              // answer for a live handle
    int errno_after_valid;  // kKeepsErrno: the caller's code stays
};

const EntryPoint kEntryPoints[] = {
    {"ldap_perror", call_perror, 0, 0, kCallerErrno, 0, kKeepsErrno},
    {"ldap_result2error", call_result2error, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, kCallerErrno,
     LDAP_COMPARE_TRUE, LDAP_COMPARE_TRUE},
    {"ldap_set_lderrno", call_set_lderrno, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, LDAP_LOCK_NOT_OBTAINED,
     LDAP_SUCCESS, LDAP_BUSY},
    {"ldap_get_exterror", call_get_exterror, 0, 0, LDAP_LOCK_NOT_OBTAINED, kExtError, LDAP_SUCCESS},
};

class CallFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        ld_.reset(ldap_init("localhost", 0));
        ASSERT_NE(ld_, nullptr);
        reset_state();
    }

    void reset_state() {
        ASSERT_EQ(ldap_set_lderrno(ld_.get(), kCallerErrno, "dc=old", "old text"), LDAP_SUCCESS);
        ld_->extError = kExtError;
    }

    // The handle's bytes, to tell whether a call wrote to it.
    std::vector<unsigned char> snapshot() const {
        auto *bytes = reinterpret_cast<const unsigned char *>(ld_.get());
        return {bytes, bytes + sizeof(LDAP)};
    }

    pthread_mutex_t *mutex() { return &ld_->ld_threadSafetySupport->mutex; }

    // True when no thread holds the handle's lock.
    bool lock_is_free() {
        if (pthread_mutex_trylock(mutex()) != 0) return false;
        pthread_mutex_unlock(mutex());
        return true;
    }

    std::string frame_trace(const char *what, int err) {
        char text[256];
        std::snprintf(text, sizeof text, "Error on pthread_mutex_%s, ld = 0x%08x, errno = %d: %s\n", what,
                      static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(ld_.get())), err,
                      std::strerror(err));
        return text;
    }

    Handle ld_;
};

TEST_F(CallFrame, NullHandleIsRefusedWithoutATrace) {
    for (const EntryPoint &e : kEntryPoints) {
        TraceCapture cap;
        EXPECT_EQ(e.call(nullptr), e.invalid) << e.name;
        EXPECT_EQ(cap.texts(), std::vector<std::string>{}) << e.name;
    }
}

TEST_F(CallFrame, ForeignHandleIsRefusedAndLeftUntouched) {
    // Each case spoils one of the eight bytes of "LDAP HDL".
    struct Spoil {
        int index;
        char value;
    };
    constexpr Spoil kSpoils[] = {{0, 'l'}, {1, 'E'}, {2, '\0'}, {3, 'p'}, {4, '_'}, {5, 'h'}, {6, 'C'}, {7, '\0'}};
    for (const EntryPoint &e : kEntryPoints) {
        for (const Spoil &spoil : kSpoils) {
            SCOPED_TRACE(std::string(e.name) + ", byte " + std::to_string(spoil.index));
            char kept = ld_->ld_eyecatcher[spoil.index];
            ld_->ld_eyecatcher[spoil.index] = spoil.value;
            std::vector<unsigned char> before = snapshot();
            TraceCapture cap;
            EXPECT_EQ(e.call(ld_.get()), e.invalid);
            EXPECT_EQ(snapshot(), before) << "handle written";
            EXPECT_TRUE(lock_is_free());
            ld_->ld_eyecatcher[spoil.index] = kept;
            ASSERT_EQ(cap.entries().size(), 1u);
            EXPECT_TRUE(cap.contains(LDAP_DEBUG_TRACE, "Invalid ld in LDAP_LOCK\n"));
        }
    }
}

TEST_F(CallFrame, LiveHandleRunsTheWorkWhateverItsNinthByte) {
    for (char ninth : {'\0', 'X'}) {
        ld_->ld_eyecatcher[8] = ninth;
        for (const EntryPoint &e : kEntryPoints) {
            SCOPED_TRACE(std::string(e.name) + ", ninth byte " + std::to_string(ninth));
            reset_state();
            TraceCapture cap;
            EXPECT_EQ(e.call(ld_.get()), e.valid);
            EXPECT_EQ(ld_->ld_errno, e.errno_after_valid == kKeepsErrno ? kCallerErrno : e.errno_after_valid);
            EXPECT_TRUE(lock_is_free());
            EXPECT_FALSE(cap.contains("Invalid ld in LDAP_LOCK\n"));
        }
    }
    ld_->ld_eyecatcher[8] = '\0';
}

TEST_F(CallFrame, LockFailureIsAnsweredAndTraced) {
    // The handle's mutex is error-checking: taking it again from the thread
    // that holds it fails with EDEADLK.
    for (const EntryPoint &e : kEntryPoints) {
        SCOPED_TRACE(e.name);
        reset_state();
        ASSERT_EQ(pthread_mutex_lock(mutex()), 0);
        std::vector<unsigned char> before = snapshot();
        TraceCapture cap;
        int rc = e.call(ld_.get());
        std::vector<std::string> traces = cap.texts();
        ASSERT_EQ(pthread_mutex_unlock(mutex()), 0);
        EXPECT_EQ(rc, e.lock_failure);
        EXPECT_EQ(ld_->ld_errno, e.errno_after_lock_failure);
        ld_->ld_errno = kCallerErrno;
        EXPECT_EQ(snapshot(), before) << "handle written beyond ld_errno";
        EXPECT_EQ(traces, std::vector<std::string>{frame_trace("lock", EDEADLK)});
        EXPECT_TRUE(cap.contains(LDAP_DEBUG_TRACE, frame_trace("lock", EDEADLK)));
    }
}

TEST_F(CallFrame, PerrorPrintsTheLockFailureThroughPerror) {
    ASSERT_EQ(pthread_mutex_lock(mutex()), 0);
    std::string out = capture_stderr([&] { ldap_perror(ld_.get(), "pfx"); });
    ASSERT_EQ(pthread_mutex_unlock(mutex()), 0);
    EXPECT_EQ(out, std::string("pfx: ") + std::strerror(EDEADLK) + "\n");
    EXPECT_EQ(ld_->ld_errno, kCallerErrno);
}

TEST_F(CallFrame, UnlockFailureIsTracedAndChangesNoResult) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "unlocking a mutex that is not held is what ThreadSanitizer reports";
#endif
    // The work's own trace hands over the moment at which the lock is held:
    // releasing it there makes the frame's unlock fail with EPERM.
    TraceCapture cap;
    cap.on_trace([&](const qorldap_test::TraceEntry &entry) {
        if (entry.text == "ldap_result2error\n") pthread_mutex_unlock(mutex());
    });
    LDAPMessage *msg = new_result_message();
    EXPECT_EQ(ldap_result2error(ld_.get(), msg, 1), LDAP_COMPARE_TRUE);
    EXPECT_EQ(ld_->ld_errno, LDAP_COMPARE_TRUE);
    EXPECT_TRUE(cap.contains(LDAP_DEBUG_TRACE, frame_trace("unlock", EPERM)));
    EXPECT_TRUE(lock_is_free());
}

TEST_F(CallFrame, CallsOnOneHandleFromManyThreadsWaitForTheLock) {
    // Every call must wait for the lock, never fail to get it, and each one
    // replaces the strings whole.
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::string text = "thread " + std::to_string(t);
            for (int i = 0; i < kRounds; i++) {
                if (ldap_set_lderrno(ld_.get(), t, text.c_str(), text.c_str()) != LDAP_SUCCESS) failures[t]++;
                if (ldap_get_exterror(ld_.get()) != kExtError) failures[t]++;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);  // the last call was ldap_get_exterror
    EXPECT_EQ(std::string(ld_->ld_matched), std::string(ld_->ld_error));
}

}  // namespace
