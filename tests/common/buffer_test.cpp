// Tests of the growing buffer (common/buffer.h): what take() hands out, the
// cap of a use, the failure that sticks until reset(), and memory running
// out on the k-th allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "buffer.h"
#include "failing_alloc.h"

namespace {

using qorldap::Buffer;

std::string taken(Buffer *b) {
    // take() gives up ownership of a block that std::free releases. A null result marks a failed
    // buffer and becomes "(null)", so that it differs from the empty string of an unused one.
    char *text = b->take();
    if (text == nullptr) return "(null)";
    std::string s(text);
    std::free(text);
    return s;
}

TEST(Buffer, CollectsAndHandsOutNulTerminatedText) {
    Buffer b;
    EXPECT_EQ(taken(&b), "");
    std::string big(1000, 'x');
    b.add("ab");
    b.add('c');
    b.add(big.data(), big.size());
    // 2 + 1 + 1000 bytes; truncate(3) then keeps just "abc".
    EXPECT_EQ(b.size(), 1003u);
    b.truncate(3);
    EXPECT_EQ(taken(&b), "abc");
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(taken(&b), "") << "a buffer starts afresh after take";
}

TEST(Buffer, TheCapRefusesAndTheRefusalSticksUntilReset) {
    Buffer b(4);
    EXPECT_TRUE(b.add("abcd"));
    EXPECT_FALSE(b.add('e'));
    EXPECT_EQ(b.error(), Buffer::kOverCap);
    // Even an addition of no bytes, which would fit under any cap, is refused once the failure is
    // set.
    EXPECT_FALSE(b.add("", 0)) << "every addition fails after the first failure";
    b.clear();
    EXPECT_FALSE(b.add('a')) << "clear keeps the failure";
    EXPECT_EQ(taken(&b), "(null)");
    b.reset();
    EXPECT_FALSE(b.failed());
    EXPECT_TRUE(b.add("wxyz"));
    EXPECT_EQ(taken(&b), "wxyz") << "the NUL of take does not count against the cap";
}

TEST(Buffer, RoomReservedIsFilledThroughTheTail) {
    Buffer b(8);
    ASSERT_TRUE(b.reserve(3));
    b.tail()[0] = 'a';
    b.tail()[1] = 'b';
    b.grow_by(2);
    // Two bytes are in use, since grow_by(2) counted two of the three reserved. 2 + 7 = 9 exceeds
    // the cap of 8, and that failure makes take() answer null.
    EXPECT_FALSE(b.reserve(7));
    EXPECT_EQ(taken(&b), "(null)");
}

TEST(BufferAlloc, NoMemorySticksAndLeaksNothing) {
    // Each round fails the k-th allocation. The loop ends at the first k that the buffer does not
    // reach, when the text came out whole.
    for (unsigned k = 1;; k++) {
        qorldap_test::fail_allocation(k);
        Buffer b;
        for (int i = 0; i < 100; i++) b.add("0123456789");
        char *text = b.take();
        // Read before the failing is switched off and before gtest can allocate for its own
        // messages.
        bool failed = qorldap_test::allocation_failed();
        qorldap_test::stop_failing_allocations();
        EXPECT_EQ(text == nullptr, failed) << "k=" << k;
        EXPECT_EQ(b.error(), failed ? Buffer::kNoMemory : Buffer::kNone) << "k=" << k;
        std::free(text);
        if (!failed) break;
    }
}

}  // namespace
