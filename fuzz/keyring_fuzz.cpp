// keyring_fuzz.cpp: feeds arbitrary bytes to the SSL toolkit as its key
// database.
//
// The input is the content of a key database file, which the toolkit reads
// from a memory file (memfd, named through /proc/self/fd) when an environment
// is initialised with the password "fuzz". The seeds are PKCS#12 files
// written with that password, some without a MAC and with their bags
// unencrypted, so that mutated bags, certificates and keys reach the
// toolkit's walk of the file rather than stopping at the MAC. The
// initialisation must end with one of the codes a key database can give;
// after a success a secure socket selects the seeds' client label, which
// must be found, or be missing, or hold a certificate below the TLS layer's
// security level, each with its code; everything is closed again (the
// sanitizers check that nothing leaks).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "velkcodes.h"
#include "velkssl.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr char kPassword[] = "fuzz";
constexpr char kLabel[] = "fuzz client";

bool key_database_code(int rc) {
    switch (rc) {
        case 0:
        case VELK_KEYFILE_IO_ERROR:
        case VELK_KEYFILE_INVALID_FORMAT:
        case VELK_ERROR_BAD_KEYFILE_PASSWORD:
        case VELK_KEYFILE_DUPLICATE_LABEL:
        case VELK_INSUFFICIENT_STORAGE:
            return true;
        default:
            return false;
    }
}

bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = memfd_create("keyring", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (!write_all(fd, data, size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    velk_handle env = nullptr;
    check(velk_environment_open(&env) == 0);
    check(velk_attribute_set_buffer(env, VELK_KEYRING_FILE, path.c_str(), 0) == 0);
    check(velk_attribute_set_buffer(env, VELK_KEYRING_PW, kPassword, 0) == 0);
    int rc = velk_environment_init(env);
    check(key_database_code(rc));
    if (rc == 0) {
        velk_handle soc = nullptr;
        check(velk_secure_soc_open(env, &soc) == 0);
        int label = velk_attribute_set_buffer(soc, VELK_KEYRING_LABEL, kLabel, 0);
        check(label == 0 || label == VELK_ERROR_BAD_KEYFILE_LABEL || label == VELK_ERROR_BAD_CERTIFICATE);
        velk_secure_soc_close(&soc);
    }
    velk_environment_close(&env);
    close(fd);
    return 0;
}
