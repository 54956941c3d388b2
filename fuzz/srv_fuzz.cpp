// srv_fuzz.cpp: feeds arbitrary bytes to the reader of DNS answers to SRV
// queries.
//
// The input is a DNS message. Whatever it holds, the reader stays inside it
// and every record it keeps is one the order can take: a non-empty target
// of host-name characters, lower case, within the bound of records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "srv.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

uint32_t first(void *, uint32_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto *set = static_cast<qorldap::SrvSet *>(std::malloc(sizeof(qorldap::SrvSet)));
    if (set == nullptr) return 0;
    qorldap::SrvStatus status = qorldap::parse_srv_answer(data, size, set);
    if (status == qorldap::SrvStatus::kFound) {
        check(set->count > 0 && set->count <= qorldap::kSrvMaxRecords);
        for (size_t i = 0; i < set->count; i++) {
            size_t n = strnlen(set->records[i].target, qorldap::kSrvTargetSize);
            check(n > 0 && n < qorldap::kSrvTargetSize);
            for (size_t j = 0; j < n; j++) check(host_char(set->records[i].target[j]));
            check(set->records[i].target[0] != '.' && set->records[i].target[n - 1] != '.');
            check(set->records[i].ttl < 0x80000000u);
        }
        qorldap::order_srv(set->records, set->count, first, nullptr);
        for (size_t i = 1; i < set->count; i++) check(set->records[i - 1].priority <= set->records[i].priority);
    }
    std::free(set);
    return 0;
}
