// Tests of the intrusive lists: order, lookup, replacement in place and the
// head's tail after every change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugconf.h"

namespace {

// The list functions handle only LDAP_Linked_List pointers, and the tests cast these back to Item.
// That cast holds only while node sits at offset 0; with another member in front, key and tag
// would be read from the wrong addresses.
struct Item {
    LDAP_Linked_List node;  // first member: the item is its own element
    int key;
    char tag;
};

// Match callback for lookup and replacement: nonzero means equal. The key travels as void *, so
// callers must pass the address of an int, not the int itself.
int same_key(LDAP_Linked_List *link, void *key) {
    return reinterpret_cast<Item *>(link)->key == *static_cast<int *>(key);
}

// The tags of the list's elements, walked forwards, after checking every
// back link and the head's tail.
std::string walk(LDAP_Linked_List *head) {
    std::string tags;
    // The first element's back link points at the head itself, not at null, so the walk starts
    // with prev on the head. After the loop prev is the last element, or still the head when the
    // list is empty.
    LDAP_Linked_List *prev = head;
    for (LDAP_Linked_List *n = head->next; n != nullptr; prev = n, n = n->next) {
        EXPECT_EQ(n->prev, prev) << "back link before " << reinterpret_cast<Item *>(n)->tag;
        tags += reinterpret_cast<Item *>(n)->tag;
    }
    // An empty list must have a null tail; a tail pointing back at the head would fail here.
    EXPECT_EQ(head->tail, head->next == nullptr ? nullptr : prev) << "tail of " << tags;
    EXPECT_EQ(ldap_link_count(head), static_cast<int>(tags.size()));
    return tags;
}

TEST(LinkedList, AttachKeepsOrderAndGetFindsTheFirstMatch) {
    LDAP_Linked_List head{};
    // Keys 1, 2, 1: a and c both match key 1, so the lookup below shows that the search goes from
    // the front and stops at a.
    Item items[] = {{{}, 1, 'a'}, {{}, 2, 'b'}, {{}, 1, 'c'}};
    EXPECT_EQ(walk(&head), "");
    for (auto &it : items) EXPECT_EQ(ldap_link_attach(&head, &it.node), 0);
    EXPECT_EQ(walk(&head), "abc");

    LDAP_Linked_List *found = nullptr;
    int key = 1;
    EXPECT_EQ(ldap_link_get(same_key, &head, &key, &found), 0);
    EXPECT_EQ(found, &items[0].node);
    key = 3;
    // Preset to an address that is neither null nor an item, so that any write by the failed
    // lookup would show.
    found = &head;
    EXPECT_NE(ldap_link_get(same_key, &head, &key, &found), 0);
    EXPECT_EQ(found, &head);  // untouched when nothing matches
}

TEST(LinkedList, ReplaceStandsInPlaceOrAppends) {
    struct Case {
        int key;
        std::string after;
        char replaced;  // tag of the element that left the list, 0 for none
    } cases[] = {
        {1, "Xbc", 'a'}, {2, "aXc", 'b'}, {3, "abX", 'c'}, {9, "abcX", 0},
    };
    for (const auto &c : cases) {
        LDAP_Linked_List head{};
        Item items[] = {{{}, 1, 'a'}, {{}, 2, 'b'}, {{}, 3, 'c'}};
        for (auto &it : items) ldap_link_attach(&head, &it.node);
        // The new element's own key selects what it replaces: key 2 takes b's place and gives aXc,
        // while key 9 matches nothing and X goes to the end.
        Item x{{}, c.key, 'X'};
        // Starts non-null, so the append case proves that the call itself stores null when no
        // element left the list.
        LDAP_Linked_List *replaced = &head;
        EXPECT_EQ(ldap_link_replace(same_key, &head, &replaced, &x.key, &x.node), 0) << c.key;
        EXPECT_EQ(walk(&head), c.after) << c.key;
        if (c.replaced == 0) {
            EXPECT_EQ(replaced, nullptr) << c.key;
        } else {
            ASSERT_NE(replaced, nullptr) << c.key;
            EXPECT_EQ(reinterpret_cast<Item *>(replaced)->tag, c.replaced);
            // The element taken out must keep no links into the list, or a walk from it would
            // still reach the remaining items.
            EXPECT_EQ(replaced->next, nullptr);
            EXPECT_EQ(replaced->prev, nullptr);
        }
        Item y{{}, 42, 'Y'};  // appending afterwards follows the new tail
        ldap_link_attach(&head, &y.node);
        EXPECT_EQ(walk(&head), c.after + "Y") << c.key;
    }
}

TEST(LinkedList, ReplacingAnElementByItselfChangesNothing) {
    LDAP_Linked_List head{};
    Item a{{}, 1, 'a'}, b{{}, 2, 'b'};
    ldap_link_attach(&head, &a.node);
    ldap_link_attach(&head, &b.node);
    LDAP_Linked_List *replaced = &head;
    // Here the match and the new element are the same node. Clearing the links of the replaced
    // element, as in an ordinary replacement, would cut b out of its own list, so nothing is
    // reported as replaced.
    EXPECT_EQ(ldap_link_replace(same_key, &head, &replaced, &b.key, &b.node), 0);
    EXPECT_EQ(replaced, nullptr);
    EXPECT_EQ(walk(&head), "ab");
}

TEST(LinkedList, NullArgumentsAreRefused) {
    LDAP_Linked_List head{};
    Item a{{}, 1, 'a'};
    int key = 1;
    EXPECT_NE(ldap_link_attach(nullptr, &a.node), 0);
    EXPECT_NE(ldap_link_attach(&head, nullptr), 0);
    EXPECT_NE(ldap_link_get(nullptr, &head, &key, nullptr), 0);
    EXPECT_NE(ldap_link_get(same_key, nullptr, &key, nullptr), 0);
    EXPECT_NE(ldap_link_replace(same_key, &head, nullptr, &key, nullptr), 0);
    EXPECT_NE(ldap_link_replace(nullptr, &head, nullptr, &key, &a.node), 0);
    EXPECT_EQ(ldap_link_count(nullptr), 0);
    // The refused calls also had valid pointers to head and a; none of them may have linked a
    // before failing.
    EXPECT_EQ(walk(&head), "");
}

}  // namespace
