// net_lab.cpp: the network of test hosts of net_lab.h.
//
// scripts/netlab.sh makes and takes down the namespaces and puts in the
// network faults; the servers are this process's children, each forked,
// moved into its host's namespace with setns and exec'd as slapd through
// the harness's "run" step on a directory prepared by its "prepare" step.
#include "net_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"

#ifndef QORLDAP_SLAPD_HARNESS
#error "QORLDAP_SLAPD_HARNESS must name scripts/slapd-harness.sh"
#endif
#ifndef QORLDAP_NETLAB_SCRIPT
#error "QORLDAP_NETLAB_SCRIPT must name scripts/netlab.sh"
#endif

extern char **environ;

namespace qorldap_test {
namespace {

constexpr const char *kBash = "/bin/bash";
constexpr const char *kSlapd = "/usr/sbin/slapd";
// A step of the script takes well under a second (a delay up to a few
// seconds, as it waits for a packet to cross): one past this has hung.
constexpr std::chrono::seconds kStepLimit{30};
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// The guard takes the lab down after this long whatever happens.
constexpr int kGuardSeconds = 900;

// An unreadable file gives an empty string, so error messages can quote a log that was never
// written.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes newlines and blanks off the end only: "lab1 \n" becomes "lab1".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Looks in four fixed directories instead of PATH, so a tool in an sbin directory is found even
// when the caller's PATH leaves those out.
bool on_path(const char *tool) {
    for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs bash with script and args, stdin from stdin_fd (or /dev/null), the
// output appended to log, in a process group of its own; true when it
// exited with 0 within the limit.
bool run_bash(const std::string &script, const std::vector<std::string> &args, const std::string &log,
              int stdin_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
        // The duplicate at descriptor 0 does not inherit close-on-exec, so it survives the exec
        // while the caller's own pipe ends close.
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added: descriptor 1 must already be the log when 2
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The array points into script and args without copying them; both have to stay unchanged
    // until posix_spawn returns.
    std::vector<char *> argv = {const_cast<char *>("bash"), const_cast<char *>(script.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The script names a lab after its owner, this process.
    std::string owner = "NETLAB_OWNER=" + std::to_string(getpid());
    std::vector<char *> env;
    // An inherited NETLAB_OWNER is left out first, because with two entries of one name it would
    // be up to the reader which of them counts.
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "NETLAB_OWNER=", 13) != 0) env.push_back(*e);
    env.push_back(owner.data());
    env.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for a new group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, kBash, &actions, &attributes, argv.data(), env.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, and no child exists to wait for in that case.
    if (rc != 0) return false;
    int status = 0;
    switch (wait_child(pid, std::chrono::steady_clock::now() + kStepLimit, &status, true)) {
        case ChildEnd::kExited: return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        case ChildEnd::kError: return false;
        case ChildEnd::kKilled:
            std::ofstream(log, std::ios::app) << "the step ran past its limit and was killed\n";
            return false;
    }
    return false;
}

// True when a connection to addr:port from the calling thread's namespace
// is accepted within a second (a partitioned host never answers).
bool accepts(const std::string &addr, int port) {
    // The socket is non-blocking so that poll, not the kernel's much longer connect timeout,
    // limits the wait.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        // A refused connection makes the socket writable too; only SO_ERROR tells it from an
        // accepted one.
        ok = poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

// Returns the reason why a lab cannot be made, or an empty string when it can. The constructor
// takes the result straight into error_.
std::string net_lab_unavailable() {
    if (!on_path("ip")) return "ip is not installed: install the Debian package iproute2, as scripts/deps.sh does";
    if (access(kSlapd, X_OK) != 0) return "slapd is not installed: install the Debian package slapd, as scripts/deps.sh does";
    // Whether this process may make a network namespace: a child tries.
    pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + strerror(errno);
    // unshare would move the calling thread into the new namespace for good, so a child does it
    // and reports the outcome in its exit status.
    if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    if (wait_child(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10), &status) != ChildEnd::kExited ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "this process may not make network namespaces (the lab of test hosts needs root)";
    return "";
}

// Each name is added with a blank before it, so without nft and wirefilter the text reads "the
// Debian packages nftables vde-wirefilter, as ...".
std::string net_lab_faults_unavailable() {
    std::string missing;
    if (!on_path("nft")) missing += " nftables";
    if (!on_path("vde_switch")) missing += " vde-switch";
    if (!on_path("wirefilter")) missing += " vde-wirefilter";
    if (missing.empty()) return "";
    return "the network faults need the Debian packages" + missing + ", as scripts/deps.sh installs them";
}

std::string NetLab::address(int host) { return "10.77.0." + std::to_string(host); }
std::string NetLab::url(int host) { return "ldap://" + address(host) + ":" + std::to_string(port()); }
std::string NetLab::client_address() { return "10.77.0.100"; }

// Builds the lab in order: directory, namespaces, guard, prepared server directories, running
// servers. The first failure leaves its reason in error_ and returns; because the constructor
// still completes, the destructor takes down whatever was made by then.
NetLab::NetLab(int hosts) : owner_(getpid()) {
    error_ = net_lab_unavailable();
    if (!error_.empty()) return;
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qorldap-netlab-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        error_ = "mkdtemp " + pattern + ": " + strerror(errno);
        return;
    }
    dir_ = pattern;
    if (!script({"up", dir_, std::to_string(hosts)})) return;
    // The "up" step leaves the lab's name in this file. name_ stays empty until the step has
    // succeeded, and the destructor and ClientScope use that to tell whether there is a lab.
    name_ = trimmed(read_file(dir_ + "/lab"));
    // The guard holds the read end of a pipe whose write end only this
    // process has (close-on-exec keeps it from the servers and steps).
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return;
    }
    // The read end becomes the guard's stdin. When this process ends, even by a crash, the kernel
    // closes the write end and a read there meets the end of file.
    bool guarded = run_bash(QORLDAP_NETLAB_SCRIPT, {"guard", name_, std::to_string(kGuardSeconds), dir_},
                            dir_ + "/netlab.log", fds[0]);
    close(fds[0]);
    // Stored before the result is checked, so the destructor closes the write end after a failed
    // start as well.
    guard_fd_ = fds[1];
    if (!guarded) {
        error_ = "starting the lab's guard failed: " + read_file(dir_ + "/netlab.log");
        return;
    }
    // Host i lives at index i - 1. The vector gets its full size before any Server reference is
    // taken, since a later resize could leave such references dangling.
    servers_.resize(static_cast<size_t>(hosts));
    for (int i = 1; i <= hosts; i++) {
        Server &s = servers_[static_cast<size_t>(i - 1)];
        s.dir = dir_ + "/h" + std::to_string(i);
        std::string log = dir_ + "/prepare-h" + std::to_string(i) + ".log";
        std::error_code ignored;
        std::filesystem::create_directory(s.dir, ignored);
        if (!run_bash(QORLDAP_SLAPD_HARNESS, {"prepare", s.dir, "--listen", address(i)}, log)) {
            error_ = "preparing the server of host " + std::to_string(i) + " failed: " + read_file(log);
            return;
        }
    }
    // Servers start only after every directory has been prepared; launch has already set error_
    // when it returns false.
    for (int i = 1; i <= hosts; i++)
        if (!launch(i)) return;
}

NetLab::~NetLab() {
    // A forked child that destroys its copy of the lab must not kill the owner's servers or remove
    // its namespaces.
    if (getpid() != owner_) return;
    // Servers go first because a process inside a namespace keeps it alive even after its name is
    // removed. The guard's pipe closes after the "down" step, so the guard does not see the end of
    // file while that step is still at work.
    for (Server &s : servers_) end_server(s);
    if (!name_.empty()) run_bash(QORLDAP_NETLAB_SCRIPT, {"down", name_}, "/dev/null");
    if (guard_fd_ >= 0) close(guard_fd_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool NetLab::script(const std::vector<std::string> &args) {
    std::string log = dir_ + "/netlab.log";
    // run_bash appends to the log; emptying it here keeps the output of earlier steps out of this
    // step's error message.
    std::ofstream(log, std::ios::trunc);
    if (run_bash(QORLDAP_NETLAB_SCRIPT, args, log)) return true;
    std::string what;
    // Joins the arguments with single blanks, so a failed heal of host 2 reads "netlab.sh heal",
    // the directory, then "2 failed:".
    for (const std::string &a : args) what += (what.empty() ? "" : " ") + a;
    error_ = "netlab.sh " + what + " failed: " + read_file(log);
    return false;
}

// Guards every use of host - 1 as an index in the methods that change a server or its network. A
// later success does not clear error_, so callers go by the returned bool.
bool NetLab::valid(int host) {
    if (host >= 1 && host <= hosts()) return true;
    error_ = "no host " + std::to_string(host);
    return false;
}

std::string NetLab::server_log(int host) const {
    if (host < 1 || host > hosts()) return "";
    return read_file(servers_[static_cast<size_t>(host - 1)].dir + "/slapd.log");
}

// Gives -1 for an unknown host and for a server that has been ended and reaped.
pid_t NetLab::server_pid(int host) const {
    if (host < 1 || host > hosts()) return -1;
    return servers_[static_cast<size_t>(host - 1)].pid;
}

// Forks the server into its host's namespace, then probes it from the client's until it accepts.
// The host must be valid and its previous server ended, or that server's pid would be overwritten
// and the process lost. The constructor and restart_server see to both.
bool NetLab::launch(int host) {
    Server &s = servers_[static_cast<size_t>(host - 1)];
    std::string ns = "/run/netns/" + name_ + "-h" + std::to_string(host);
    int ns_fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) {
        error_ = "open " + ns + ": " + strerror(errno);
        return false;
    }
    // Everything the child needs is ready before the fork: after it, the
    // child only makes async-signal-safe calls.
    std::string script = QORLDAP_SLAPD_HARNESS;
    std::string port_text = std::to_string(port());
    char *argv[] = {const_cast<char *>("bash"), script.data(), const_cast<char *>("run"), s.dir.data(),
                    port_text.data(), nullptr};
    // A blocked signal stays blocked across fork and exec, so the child empties the mask it got
    // from the calling thread before it starts the server.
    sigset_t none;
    sigemptyset(&none);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(ns_fd);
        error_ = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Linux sends this signal when the thread that forked ends, not only the process. A server
        // started from a short-lived thread dies with that thread.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // This has to come before close_range, which closes ns_fd too. Exit status 126 marks a
        // failed move, 127 a lost parent or a failed exec.
        if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close_range(3, ~0U, 0);
        execv(kBash, argv);
        _exit(127);
    }
    close(ns_fd);
    s.pid = pid;
    // The probes have to come from the client's namespace to reach the host's address. The scope's
    // destructor moves the thread back on every return below.
    ClientScope in(*this);
    if (!in.entered()) {
        error_ = in.error();
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child has been reaped and its pid may be reused; -1 keeps later calls from
            // signalling a stranger.
            s.pid = -1;
            error_ = "the server of host " + std::to_string(host) + " exited at once; its log: " + server_log(host);
            return false;
        }
        if (accepts(address(host), port())) return true;
        // Checked after a probe that may itself last a second, so the wait can run slightly past
        // kStartTimeout.
        if (std::chrono::steady_clock::now() > deadline) {
            // Ending the server first means that the log quoted below is no longer being written.
            end_server(s);
            error_ = "the server of host " + std::to_string(host) + " did not accept connections in time; its log: " +
                     server_log(host);
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// SIGKILL also ends a paused server, and gives slapd no chance to shut down in order. The pid
// check matters beyond saving work: kill with 0 would signal the caller's whole group, and with -1
// every process it may signal.
void NetLab::end_server(Server &s) {
    if (s.pid <= 0) return;
    kill(s.pid, SIGKILL);
    int status = 0;
    wait_child(s.pid, std::chrono::steady_clock::now() + std::chrono::seconds(10), &status);
    s.pid = -1;
}

// Succeeds for a server that has already ended, as end_server then does nothing.
bool NetLab::kill_server(int host) {
    if (!valid(host)) return false;
    end_server(servers_[static_cast<size_t>(host - 1)]);
    return true;
}

// Returns true only once the whole process has stopped. A paused server must be resumed before it
// is paused again: waitpid reports a stop once, so a second call would wait out its ten seconds
// and fail.
bool NetLab::pause_server(int host) {
    if (!valid(host)) return false;
    pid_t pid = servers_[static_cast<size_t>(host - 1)].pid;
    if (pid <= 0 || kill(pid, SIGSTOP) != 0) {
        error_ = "the server of host " + std::to_string(host) + " is not running";
        return false;
    }
    // The signal stops the server's threads one after the other, each when
    // it next passes through the kernel: until all are stopped (waitpid
    // tells), a thread that is running may still answer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        // WUNTRACED makes waitpid report a stopped child as well as one that ended; the status
        // tells the two apart.
        pid_t got = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (got == pid && WIFSTOPPED(status)) return true;
        if (got == pid || (got < 0 && errno != EINTR)) {
            servers_[static_cast<size_t>(host - 1)].pid = got == pid ? -1 : pid;
            error_ = "the server of host " + std::to_string(host) + " ended instead of stopping";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = "the server of host " + std::to_string(host) + " did not stop in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns as soon as the signal is sent, without waiting for the server to answer again.
bool NetLab::resume_server(int host) {
    if (!valid(host)) return false;
    pid_t pid = servers_[static_cast<size_t>(host - 1)].pid;
    if (pid <= 0 || kill(pid, SIGCONT) != 0) {
        error_ = "the server of host " + std::to_string(host) + " is not running";
        return false;
    }
    return true;
}

// Works after kill_server too, since ending a server twice is harmless. The server runs again on
// the directory prepared by the constructor; no prepare step is repeated.
bool NetLab::restart_server(int host) {
    if (!valid(host)) return false;
    end_server(servers_[static_cast<size_t>(host - 1)]);
    return launch(host);
}

bool NetLab::partition(int host, int heal_after_seconds) {
    if (!valid(host)) return false;
    std::vector<std::string> args = {"partition", dir_, std::to_string(host)};
    // With 0 or less the argument is left out and the step gets no healing time; partition(2, 5)
    // passes "2" and "5" after the directory.
    if (heal_after_seconds > 0) args.push_back(std::to_string(heal_after_seconds));
    return script(args);
}

bool NetLab::heal(int host) { return valid(host) && script({"heal", dir_, std::to_string(host)}); }

bool NetLab::delay(int host, int one_way_ms, int jitter_ms) {
    // An invalid host stops the expression here with error_ set, and the script does not run.
    // delay(1, 50, 10) passes "1", "50" and "10" after the directory.
    return valid(host) &&
           script({"delay", dir_, std::to_string(host), std::to_string(one_way_ms), std::to_string(jitter_ms)});
}

bool NetLab::undelay(int host) { return valid(host) && script({"undelay", dir_, std::to_string(host)}); }

// setns moves only the calling thread, so the scope must be destroyed on the thread that created
// it. Sockets keep the namespace they were opened in, even after the scope ends. A negative saved_
// means that the thread was not moved.
NetLab::ClientScope::ClientScope(const NetLab &lab) {
    if (lab.name_.empty()) {
        error_ = "the lab was not made";
        return;
    }
    // thread-self matters here: /proc/self would name the main thread's namespace, which may
    // differ from this thread's.
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
        error_ = std::string("open /proc/thread-self/ns/net: ") + strerror(errno);
        return;
    }
    std::string ns = "/run/netns/" + lab.name_ + "-c";
    int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        // The message is built before the closes below, which could overwrite errno.
        error_ = "entering " + ns + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        close(saved_);
        // Tells the destructor that there is nothing to restore or close.
        saved_ = -1;
        return;
    }
    // The thread's membership now keeps the namespace alive; the descriptor is no longer needed.
    close(fd);
}

NetLab::ClientScope::~ClientScope() {
    if (saved_ < 0) return;
    // Going back cannot fail for a namespace the thread was in: the
    // descriptor keeps it alive.
    if (setns(saved_, CLONE_NEWNET) != 0) abort();
    close(saved_);
}

}  // namespace qorldap_test
