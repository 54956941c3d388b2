// linkedlist.cpp: the library's intrusive doubly linked lists.
//
// A record that lives in a list has an LDAP_Linked_List node as its first
// member, so the list never allocates: attaching, replacing and searching
// only rewire the nodes. The head of a list keeps the first element in next
// and the last in tail, so that appending takes constant time; the first
// element's prev is the head. Nothing here locks: the owner of a list
// serialises access to it.
#include "plugconf.h"

namespace {

LDAP_Linked_List *find_element(LDAP_Link_Eval eval, LDAP_Linked_List *list, void *key) {
    for (LDAP_Linked_List *node = list->next; node != nullptr; node = node->next) {
        if (eval(node, key) != 0) return node;
    }
    return nullptr;
}

// Puts item where old stands in list; old leaves the list.
void substitute(LDAP_Linked_List *list, LDAP_Linked_List *old, LDAP_Linked_List *item) {
    item->tail = nullptr;
    item->prev = old->prev;
    item->next = old->next;
    item->prev->next = item;
    if (item->next != nullptr) {
        item->next->prev = item;
    } else {
        list->tail = item;
    }
    old->next = nullptr;
    old->prev = nullptr;
}

}  // namespace

extern "C" {

LDAP_API int ldap_link_attach(LDAP_Linked_List *list, LDAP_Linked_List *element) {
    if (list == nullptr || element == nullptr) return LDAP_PARAM_ERROR;
    LDAP_Linked_List *last = list->tail != nullptr ? list->tail : list;
    element->tail = nullptr;
    element->next = nullptr;
    element->prev = last;
    last->next = element;
    list->tail = element;
    return 0;
}

LDAP_API int ldap_link_get(LDAP_Link_Eval eval, LDAP_Linked_List *list, void *key,
                           LDAP_Linked_List **result) {
    if (eval == nullptr || list == nullptr) return LDAP_PARAM_ERROR;
    LDAP_Linked_List *found = find_element(eval, list, key);
    if (found == nullptr) return 1;
    if (result != nullptr) *result = found;
    return 0;
}

LDAP_API int ldap_link_replace(LDAP_Link_Eval eval, LDAP_Linked_List *list,
                               LDAP_Linked_List **replaced, void *key, LDAP_Linked_List *item) {
    if (eval == nullptr || list == nullptr || item == nullptr) return LDAP_PARAM_ERROR;
    if (replaced != nullptr) *replaced = nullptr;
    LDAP_Linked_List *found = find_element(eval, list, key);
    if (found == nullptr) return ldap_link_attach(list, item);
    if (found == item) return 0;
    substitute(list, found, item);
    if (replaced != nullptr) *replaced = found;
    return 0;
}

LDAP_API int ldap_link_count(LDAP_Linked_List *list) {
    if (list == nullptr) return 0;
    int count = 0;
    for (LDAP_Linked_List *node = list->next; node != nullptr; node = node->next) count++;
    return count;
}

}  // extern "C"
