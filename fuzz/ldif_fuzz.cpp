// ldif_fuzz.cpp: feeds arbitrary bytes to the LDIF reader.
//
// The first byte chooses the reader's flags (content records only, or both
// kinds; URL values are never read here, so no file of the machine is
// touched), small bounds or the defaults, and the writer's width; the rest
// is the LDIF text. Every record handed out is written back with
// ldap_ldif_write_record, which must accept it; the text written must read
// again into records that write to the very same text. A refusal must come
// with one of the documented codes and a text "line N: ..." naming a line of
// the input. The sanitizers check reads, leaks and allocation sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Reads every record of the len bytes at data; false when one is refused.
bool read_all(const char *data, size_t len, unsigned flags, const LDAPLDIFLimits *limits,
              std::vector<LDAPLDIFRecord *> *out, unsigned long lines) {
    LDAPLDIFReader *reader = nullptr;
    check(ldap_ldif_reader_new_memory(data, len, flags, &reader) == LDAP_SUCCESS);
    ldap_ldif_reader_set_limits(reader, limits);
    bool ok = true;
    for (int i = 0; i < 10000; i++) {
        LDAPLDIFRecord *rec = nullptr;
        int rc = ldap_ldif_read_record(reader, &rec);
        if (rc != LDAP_SUCCESS) {
            check(rec == nullptr);
            check(rc == LDAP_DECODING_ERROR || rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_NOT_SUPPORTED ||
                  rc == LDAP_NO_MEMORY);
            unsigned long line = 0;
            const char *text = ldap_ldif_reader_error(reader, &line);
            check(text != nullptr && std::strncmp(text, "line ", 5) == 0 && line >= 1 && line <= lines + 1);
            ok = false;
            continue;  // the reader goes on after a refused record
        }
        if (rec == nullptr) break;
        check(rec->lr_dn != nullptr && rec->lr_line >= 1 && rec->lr_line <= lines);
        out->push_back(rec);
    }
    ldap_ldif_reader_free(reader);
    return ok;
}

std::string write_all(const std::vector<LDAPLDIFRecord *> &records, int wrap) {
    LDAPLDIFWriter *w = nullptr;
    check(ldap_ldif_writer_new(nullptr, wrap, 0, &w) == LDAP_SUCCESS);
    for (const LDAPLDIFRecord *r : records) check(ldap_ldif_write_record(w, r) == LDAP_SUCCESS);
    char *text = nullptr;
    size_t len = 0;
    check(ldap_ldif_writer_take(w, &text, &len) == LDAP_SUCCESS);
    std::string out(text, len);
    std::free(text);
    check(ldap_ldif_writer_free(w) == LDAP_SUCCESS);
    return out;
}

void free_all(std::vector<LDAPLDIFRecord *> *records) {
    for (LDAPLDIFRecord *r : *records) ldap_ldif_record_free(r);
    records->clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    unsigned flags = (choice & 1) != 0 ? LDAP_LDIF_READ_CONTENT_ONLY : 0;
    LDAPLDIFLimits small{64, 512, 64};
    LDAPLDIFLimits defaults{0, 0, 0};
    const LDAPLDIFLimits *limits = (choice & 2) != 0 ? &small : &defaults;
    static const int kWraps[] = {LDAP_LDIF_WRAP_DEFAULT, LDAP_LDIF_WRAP_NONE, 1, 2, 3, 10};
    int wrap = kWraps[(choice >> 2) % 6];
    unsigned long lines = 1;
    for (size_t i = 0; i < len; i++) lines += text[i] == '\n';

    std::vector<LDAPLDIFRecord *> records;
    read_all(text, len, flags, limits, &records, lines);
    std::string written = write_all(records, wrap);
    free_all(&records);

    // What was written reads again, whole, and writes the same.
    LDAPLDIFLimits roomy{SIZE_MAX / 4, SIZE_MAX / 4, 1};
    unsigned long written_lines = 1;
    for (char c : written) written_lines += c == '\n';
    check(read_all(written.data(), written.size(), flags, &roomy, &records, written_lines));
    check(write_all(records, wrap) == written);
    free_all(&records);
    return 0;
}
