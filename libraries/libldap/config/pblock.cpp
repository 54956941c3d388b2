// pblock.cpp: parameter blocks, the values a plugin and the library hand
// each other.
//
// A block is a list of (id, pointer) pairs, at most one pair per id, each
// pair its own list element. The block keeps pointers only: what they point
// to stays its owner's. A block is used by one thread at a time.
#include "plugconf.h"

#include <cstdlib>

namespace {

int pair_has_id(LDAP_Linked_List *link, void *key) {
    return reinterpret_cast<LDAP_Pblock_Data *>(link)->name == *static_cast<int *>(key) ? 1 : 0;
}

LDAP_Pblock_Data *find_pair(LDAP_Pblock *block, int id) {
    LDAP_Linked_List *found = nullptr;
    if (ldap_link_get(pair_has_id, &block->pairs, &id, &found) != 0) return nullptr;
    return reinterpret_cast<LDAP_Pblock_Data *>(found);
}

}  // namespace

extern "C" {

LDAP_API LDAP_Pblock *plugconf_pblock_new(void) {
    return static_cast<LDAP_Pblock *>(std::calloc(1, sizeof(LDAP_Pblock)));
}

LDAP_API int plugconf_pblock_set(LDAP_Pblock *block, int id, void *value) {
    if (block == nullptr) return LDAP_PARAM_ERROR;
    LDAP_Pblock_Data *pair = find_pair(block, id);
    if (pair == nullptr) {
        pair = static_cast<LDAP_Pblock_Data *>(std::calloc(1, sizeof(LDAP_Pblock_Data)));
        if (pair == nullptr) return LDAP_NO_MEMORY;
        pair->name = id;
        ldap_link_attach(&block->pairs, &pair->list);
    }
    pair->value = value;
    return 0;
}

LDAP_API int plugconf_pblock_get(LDAP_Pblock *block, int id, void **value) {
    if (block == nullptr || value == nullptr) return LDAP_PARAM_ERROR;
    LDAP_Pblock_Data *pair = find_pair(block, id);
    if (pair == nullptr) return LDAP_NO_RESULTS_RETURNED;
    *value = pair->value;
    return 0;
}

LDAP_API void plugconf_pblock_free(LDAP_Pblock *block) {
    if (block == nullptr) return;
    LDAP_Linked_List *node = block->pairs.next;
    while (node != nullptr) {
        LDAP_Linked_List *next = node->next;
        std::free(node);
        node = next;
    }
    std::free(block);
}

}  // extern "C"
