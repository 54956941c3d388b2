// child_process.h: waiting for a child process of a test, with a limit.
//
// Every child a test starts (a server, a harness step, a test run again in
// a fresh process) is waited for until a deadline; one still running then
// has hung and is killed, so that a failed test never waits for ever.
#ifndef QORLDAP_TEST_CHILD_PROCESS_H
#define QORLDAP_TEST_CHILD_PROCESS_H

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace qorldap_test {

// How long a child of a test may run before it is taken to have hung.
inline constexpr std::chrono::seconds kChildLimit{60};

enum class ChildEnd {
    kExited,  // it ended by itself; *status says how
    kKilled,  // it ran past the deadline and was killed
    kError,   // waitpid failed (errno says why)
};

// Waits for child pid until deadline and reaps it. A child still running
// then is killed with SIGKILL (with group, its whole process group, whose
// leader it is) and reaped.
inline ChildEnd wait_child(pid_t pid, std::chrono::steady_clock::time_point deadline, int *status,
                           bool group = false) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid) return ChildEnd::kExited;
        if (got < 0 && errno != EINTR) return ChildEnd::kError;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    kill(group ? -pid : pid, SIGKILL);
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return ChildEnd::kKilled;
}

// Asks child pid to end with SIGTERM and reaps it; one still running after
// limit is killed.
inline ChildEnd stop_child(pid_t pid, std::chrono::steady_clock::duration limit) {
    kill(pid, SIGTERM);
    int status = 0;
    return wait_child(pid, std::chrono::steady_clock::now() + limit, &status);
}

}  // namespace qorldap_test

#endif  // QORLDAP_TEST_CHILD_PROCESS_H
