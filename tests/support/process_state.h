// process_state.h: helpers for tests of process-wide state: a forked child
// for a fresh process, scoped environment variables, temporary directories,
// the fixed configuration files /etc/ldap.conf and /usr/ldap/ldap.conf, and
// a trace log that records what the library traces.
#ifndef QORLDAP_TEST_PROCESS_STATE_H
#define QORLDAP_TEST_PROCESS_STATE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "ldap-int.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qorldap_test {

// Runs body in a forked child, which starts with a copy of this process and
// so with the library state of this moment; for a fresh library state call it
// before the test touches that state. Assertion failures inside the child are
// printed by the child; the child's exit status carries the verdict (and,
// under AddressSanitizer, a leak found in the child fails it as well). A
// child still running after limit has hung: it is killed, and that is the
// verdict.
template <typename Body>
::testing::AssertionResult RunInChild(Body body, std::chrono::seconds limit = kChildLimit) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    if (pid == 0) {
        body();
        int failed = ::testing::Test::HasFailure() ? 1 : 0;
#if defined(__SANITIZE_ADDRESS__)
        if (__lsan_do_recoverable_leak_check() != 0) failed = 1;
#endif
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(failed);
    }
    int status = 0;
    switch (wait_child(pid, std::chrono::steady_clock::now() + limit, &status)) {
        case ChildEnd::kExited: break;
        case ChildEnd::kError: return ::testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
        case ChildEnd::kKilled:
            return ::testing::AssertionFailure() << "child still running after " << limit.count() << " s: killed";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "child killed by signal " << WTERMSIG(status);
    }
    return ::testing::AssertionFailure() << "child reported failures (exit " << WEXITSTATUS(status) << ")";
}

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object and restores the earlier state afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        Apply(value);
    }
    ~ScopedEnv() { Apply(old_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    void Apply(const std::optional<std::string> &value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory under the temporary directory, removed with all its
// contents at the end of the scope.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qorldap-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // Writes bytes (any, NUL included) to the file name in the directory and
    // returns its path.
    std::string Write(const std::string &name, const std::string &bytes) const {
        std::string file = path_ + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

  private:
    std::string path_;
};

// Serialises, across processes, the tests that depend on what stands in the
// fixed configuration places (/etc/ldap.conf, /usr/ldap/ldap.conf,
// /ldap.conf): ctest runs test cases in parallel, possibly from several build
// directories at once.
class SystemConfLock {
  public:
    SystemConfLock() {
        fd_ = open("/tmp/qorldap-system-conf.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~SystemConfLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    SystemConfLock(const SystemConfLock &) = delete;
    SystemConfLock &operator=(const SystemConfLock &) = delete;

  private:
    int fd_ = -1;
};

// A file created in a fixed place only where none exists, removed at the end
// of the scope together with the directory when the directory was created
// for it. created() is false (and nothing was touched) when the file existed
// already or could not be written.
class ScopedSystemFile {
  public:
    ScopedSystemFile(const std::string &dir, const std::string &name, const std::string &bytes)
        : dir_(dir), file_(dir + "/" + name) {
        struct stat st;
        if (lstat(file_.c_str(), &st) == 0) return;  // someone else's: leave it alone
        if (stat(dir_.c_str(), &st) != 0) {
            if (mkdir(dir_.c_str(), 0755) != 0) return;
            made_dir_ = true;
        }
        int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            Cleanup();
            return;
        }
        created_ = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
        if (!created_) unlink(file_.c_str());
        if (!created_) Cleanup();
    }
    ~ScopedSystemFile() {
        if (created_) unlink(file_.c_str());
        Cleanup();
    }
    ScopedSystemFile(const ScopedSystemFile &) = delete;
    ScopedSystemFile &operator=(const ScopedSystemFile &) = delete;

    bool created() const { return created_; }
    const std::string &path() const { return file_; }

  private:
    void Cleanup() {
        if (made_dir_) rmdir(dir_.c_str());
        made_dir_ = false;
    }
    std::string dir_, file_;
    bool made_dir_ = false;
    bool created_ = false;
};

// Turns tracing on and records every trace (level and text) while it lives;
// tracing is then turned back off and traces go to the default output again.
class TraceLog {
  public:
    TraceLog() {
        saved_debug_ = ldap_debug;
        ldap_debug = 0xFFFFFFFFU;
        ldap_set_debug_sink(&TraceLog::Collect, this);
    }
    ~TraceLog() {
        ldap_set_debug_sink(nullptr, nullptr);
        ldap_debug = saved_debug_;
    }
    TraceLog(const TraceLog &) = delete;
    TraceLog &operator=(const TraceLog &) = delete;

    // What was traced so far; read it while no other thread traces.
    const std::vector<std::pair<unsigned, std::string>> &lines() const { return lines_; }
    // The number of traces with exactly this text.
    size_t Count(const std::string &text) const {
        size_t n = 0;
        for (const auto &line : lines_) n += line.second == text ? 1 : 0;
        return n;
    }

  private:
    static void Collect(unsigned level, const char *text, void *self) {
        static_cast<TraceLog *>(self)->lines_.emplace_back(level, text);
    }
    unsigned saved_debug_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

// True when a file (of any kind) stands at path.
inline bool PathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace qorldap_test

#endif  // QORLDAP_TEST_PROCESS_STATE_H
