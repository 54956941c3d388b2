// velk_double.h: control of the SSL toolkit's test double
// (tests/support/velk_double.cpp).
//
// The double is a shared library exporting the seventeen entry points of
// velkssl.h. Tests point velkLibrary at it and steer it through the control
// functions below, which it exports as well: every call of an entry point is
// recorded as one line of text, the n-th call of an entry point can be made
// to return a chosen code, and velk_attribute_get_buffer can be made to
// report chosen bytes and a chosen length (held in a block of exactly those
// bytes, so that a read past them is caught by AddressSanitizer). Reads and
// writes pass the bytes through the socket descriptor set as VELK_FD
// unchanged. Handles are named in the log: environments E1, E2, ... and
// secure sockets S1, S2, ... in the order of creation; a call on a closed or
// unknown handle is refused with VELK_INVALID_HANDLE and counted as misuse.
//
// Log lines, for example:
//     velk_environment_open() = 0 E1
//     velk_attribute_set_buffer(E1, 201, "/usr/ldap/lib/ldapkey.kdb", 0) = 0
//     velk_attribute_get_buffer(E1, 201) = 0
//     velk_secure_soc_open(E1) = 0 S1
//     velk_attribute_set_numeric_value(S1, 300, 7) = 0
//     velk_secure_soc_read(S1, 16384) = 0 14
#ifndef QORLDAP_TEST_VELK_DOUBLE_H
#define QORLDAP_TEST_VELK_DOUBLE_H

#include "velkssl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the log, the chosen codes and replies and the call counts; the
 * handles made so far stay as they are. */
VELK_API void velk_double_reset(void);
/* The nth call (1 for the first since the reset; 0 for every call) of the
 * entry point named entry returns rc; a call that fails changes nothing. */
VELK_API void velk_double_script(const char *entry, int nth, int rc);
/* velk_attribute_get_buffer for id reports a block holding the nbytes bytes
 * at bytes (NULL: a NULL pointer) and the length length. */
VELK_API void velk_double_reply(int id, const char *bytes, int nbytes, int length);
/* The block that get_buffer reports for id, NULL when there is none. */
VELK_API const char *velk_double_reply_block(int id);
/* With on nonzero, a get_buffer call that is made to fail still stores its
 * reply. */
VELK_API void velk_double_store_on_failure(int on);
/* Turns recording on (the default) or off. */
VELK_API void velk_double_record(int on);
/* Copies the log, one call a line, into out (room bytes, NUL-terminated) and
 * returns the length of the whole log. */
VELK_API int velk_double_log(char *out, int room);
/* Calls made on closed or unknown handles since the reset. */
VELK_API int velk_double_misuse(void);
/* Environments and secure sockets open now. */
VELK_API int velk_double_open_environments(void);
VELK_API int velk_double_open_sockets(void);
/* The log name of a handle ("E1", "S3"), "null" or "?". */
VELK_API const char *velk_double_name(velk_handle handle);

#ifdef __cplusplus
}  // extern "C"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qorldap_test {

// The double as a test sees it: loads it (the same copy that the library
// loads from the same path) and calls its control functions.
class VelkDouble {
  public:
    explicit VelkDouble(const char *path) {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            std::fprintf(stderr, "cannot load the toolkit double %s: %s\n", path, dlerror());
            std::abort();
        }
        resolve(reset_, "velk_double_reset");
        resolve(script_, "velk_double_script");
        resolve(reply_, "velk_double_reply");
        resolve(reply_block_, "velk_double_reply_block");
        resolve(store_on_failure_, "velk_double_store_on_failure");
        resolve(record_, "velk_double_record");
        resolve(log_, "velk_double_log");
        resolve(misuse_, "velk_double_misuse");
        resolve(open_environments_, "velk_double_open_environments");
        resolve(open_sockets_, "velk_double_open_sockets");
        resolve(name_, "velk_double_name");
    }
    ~VelkDouble() { dlclose(handle_); }
    VelkDouble(const VelkDouble &) = delete;
    VelkDouble &operator=(const VelkDouble &) = delete;

    void reset() const { reset_(); }
    void fail(const char *entry, int nth, int rc) const { script_(entry, nth, rc); }
    void reply(int id, const char *bytes, int nbytes, int length) const { reply_(id, bytes, nbytes, length); }
    void reply(int id, std::string_view text) const {
        reply_(id, text.data(), static_cast<int>(text.size()), static_cast<int>(text.size()));
    }
    const char *reply_block(int id) const { return reply_block_(id); }
    void store_on_failure(bool on) const { store_on_failure_(on ? 1 : 0); }
    void record(bool on) const { record_(on ? 1 : 0); }
    int misuse() const { return misuse_(); }
    int open_environments() const { return open_environments_(); }
    int open_sockets() const { return open_sockets_(); }
    std::string name(velk_handle h) const { return name_(h); }

    // Every recorded call, in order.
    std::vector<std::string> calls() const {
        int n = log_(nullptr, 0);
        std::string text(static_cast<size_t>(n) + 1, '\0');
        log_(text.data(), n + 1);
        text.resize(static_cast<size_t>(n));
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The recorded calls of the entry point entry.
    std::vector<std::string> calls_of(std::string_view entry) const {
        std::vector<std::string> out;
        std::string prefix = std::string(entry) + "(";
        for (auto &line : calls()) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
    // The recorded calls without the data transfers of the exchange and what
    // goes with each of them: the pending-input questions and the time limit
    // (VELK_IO_TIMEOUT, 303) set before every read and write.
    std::vector<std::string> setup_calls() const {
        std::vector<std::string> out;
        for (auto &line : transfer_calls(false)) out.push_back(line);
        return out;
    }
    // The recorded calls without the time limits set before reads and writes
    // (all when with_transfers, else also without the transfers and the
    // pending-input questions).
    std::vector<std::string> transfer_calls(bool with_transfers = true) const {
        std::vector<std::string> out;
        std::vector<std::string> all = calls();
        for (size_t i = 0; i < all.size(); i++) {
            const std::string &line = all[i];
            bool transfer = line.rfind("velk_secure_soc_read(", 0) == 0 || line.rfind("velk_secure_soc_write(", 0) == 0;
            bool limit = line.rfind("velk_attribute_set_numeric_value(", 0) == 0 &&
                         line.find(", 303, ") != std::string::npos && i + 1 < all.size() &&
                         (all[i + 1].rfind("velk_secure_soc_read(", 0) == 0 ||
                          all[i + 1].rfind("velk_secure_soc_write(", 0) == 0);
            if (limit) continue;
            if (!with_transfers && (transfer || line.rfind("velk_attribute_get_numeric_value(", 0) == 0)) continue;
            out.push_back(line);
        }
        return out;
    }

  private:
    template <typename F>
    void resolve(F &fn, const char *symbol) {
        void *address = dlsym(handle_, symbol);
        if (address == nullptr) {
            std::fprintf(stderr, "the toolkit double lacks %s\n", symbol);
            std::abort();
        }
        fn = reinterpret_cast<F>(address);
    }

    void *handle_ = nullptr;
    void (*reset_)() = nullptr;
    void (*script_)(const char *, int, int) = nullptr;
    void (*reply_)(int, const char *, int, int) = nullptr;
    const char *(*reply_block_)(int) = nullptr;
    void (*store_on_failure_)(int) = nullptr;
    void (*record_)(int) = nullptr;
    int (*log_)(char *, int) = nullptr;
    int (*misuse_)() = nullptr;
    int (*open_environments_)() = nullptr;
    int (*open_sockets_)() = nullptr;
    const char *(*name_)(velk_handle) = nullptr;
};

}  // namespace qorldap_test

#endif  // __cplusplus

#endif  // QORLDAP_TEST_VELK_DOUBLE_H
