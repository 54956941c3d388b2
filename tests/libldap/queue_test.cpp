// queue_test.cpp: the response queue against a plain model of it.
//
// The model is the queue as a list walked from its start: a message joins
// the last open result of its id or starts a new result at the end; a take
// hands out the first complete result (all) or the first message (not all)
// of the id, or of any id. Random runs of arrivals and takes over a few ids
// must hand out the same messages in the same chains, leave the same
// ld_responses list behind, and keep the bounds' counts right.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "queue.h"

namespace {

bool is_final(int type) { return type != 0x64 && type != 0x73 && type != 0x79; }

LDAPMessage *new_message(int msgid, int type) {
    auto *m = static_cast<LDAPMessage *>(std::calloc(1, sizeof(LDAPMessage)));
    m->lm_msgid = msgid;
    m->lm_msgtype = type;
    return m;
}

// The model: results as lists of messages, in arrival order.
struct Model {
    std::vector<std::vector<LDAPMessage *>> results;

    void enqueue(LDAPMessage *m) {
        for (auto it = results.rbegin(); it != results.rend(); ++it) {
            if (it->front()->lm_msgid == m->lm_msgid && !is_final(it->back()->lm_msgtype)) {
                it->push_back(m);
                return;
            }
        }
        results.push_back({m});
    }

    std::vector<LDAPMessage *> take(int msgid, int all) {
        for (size_t i = 0; i < results.size(); i++) {
            auto &r = results[i];
            if (msgid != LDAP_RES_ANY && r.front()->lm_msgid != msgid) continue;
            if (!all) {
                std::vector<LDAPMessage *> out{r.front()};
                r.erase(r.begin());
                if (r.empty()) results.erase(results.begin() + static_cast<long>(i));
                return out;
            }
            if (is_final(r.back()->lm_msgtype)) {
                std::vector<LDAPMessage *> out = r;
                results.erase(results.begin() + static_cast<long>(i));
                return out;
            }
        }
        return {};
    }
};

std::vector<LDAPMessage *> chain_of(LDAPMessage *m) {
    std::vector<LDAPMessage *> out;
    for (; m != nullptr; m = m->lm_chain) out.push_back(m);
    return out;
}

// The queue as ld_responses shows it.
std::vector<std::vector<LDAPMessage *>> listed(const LDAP &ld) {
    std::vector<std::vector<LDAPMessage *>> out;
    for (LDAPMessage *r = ld.ld_responses; r != nullptr; r = r->lm_next) out.push_back(chain_of(r));
    return out;
}

TEST(ResponseQueue, HandsOutWhatAListWalkedFromItsStartWould) {
    std::mt19937 rng(20261225);
    for (int run = 0; run < 200; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        LDAP ld{};
        auto *queue = new qorldap::ResponseQueue(&ld);
        Model model;
        // Few ids, so that results of one id follow each other; ids far
        // apart too, so that the index collides and grows.
        std::vector<int> ids = {1, 2, 3, 7, 64, 65, 1000003};
        for (int i = 0; i < 400 && !::testing::Test::HasFailure(); i++) {
            int id = ids[rng() % ids.size()];
            if (rng() % 3 != 0) {
                static const int kTypes[] = {0x64, 0x73, 0x79, 0x65, 0x78, 0x61};
                LDAPMessage *m = new_message(id, kTypes[rng() % 6]);
                // Some ids have a request waiting, which only changes the counts.
                if (rng() % 4 == 0) {
                    ASSERT_TRUE(queue->note_sent(id));
                }
                ASSERT_EQ(queue->enqueue(m, qorldap::kDefaultLimits), qorldap::Enqueued::kOk);
                model.enqueue(m);
            } else {
                int msgid = rng() % 4 == 0 ? LDAP_RES_ANY : id;
                int all = static_cast<int>(rng() % 2);
                std::vector<LDAPMessage *> expected = model.take(msgid, all);
                LDAPMessage *got = queue->take(msgid, all);
                ASSERT_EQ(chain_of(got), expected) << "take(" << msgid << ", " << all << ")";
                if (got != nullptr) {
                    EXPECT_EQ(got->lm_next, nullptr);
                    for (LDAPMessage *m : expected) std::free(m);
                }
            }
            ASSERT_EQ(listed(ld), model.results);
        }
        delete queue;
        EXPECT_EQ(ld.ld_responses, nullptr);
    }
}

TEST(ResponseQueue, BoundsCountWhatIsHeldForIdsNobodyWaitsFor) {
    LDAP ld{};
    qorldap::ResponseQueue queue(&ld);
    LDAPExchangeLimits limits = qorldap::kDefaultLimits;
    limits.unsolicited_messages = 3;
    ASSERT_TRUE(queue.note_sent(5));
    // Entries of a waiting request are not unsolicited; the final message
    // ends the wait, so what follows for the id is.
    for (int type : {0x64, 0x64, 0x65}) {
        ASSERT_EQ(queue.enqueue(new_message(5, type), limits), qorldap::Enqueued::kOk);
    }
    EXPECT_EQ(queue.unsolicited_messages(), 0u);
    for (int id : {5, 6, 7}) {
        ASSERT_EQ(queue.enqueue(new_message(id, 0x78), limits), qorldap::Enqueued::kOk);
    }
    EXPECT_EQ(queue.unsolicited_messages(), 3u);
    LDAPMessage *extra = new_message(8, 0x78);
    EXPECT_EQ(queue.enqueue(extra, limits), qorldap::Enqueued::kUnsolicitedBound);
    EXPECT_FALSE(queue.in_use(8));
    // Handing one out makes room again.
    LDAPMessage *six = queue.take(6, 1);
    ASSERT_NE(six, nullptr);
    std::free(six);
    EXPECT_EQ(queue.unsolicited_messages(), 2u);
    EXPECT_EQ(queue.enqueue(extra, limits), qorldap::Enqueued::kOk);

    // The bytes of one result.
    limits.result_bytes = 3 * qorldap::message_cost(extra);
    ASSERT_TRUE(queue.note_sent(9));
    for (int n = 0; n < 3; n++) {
        ASSERT_EQ(queue.enqueue(new_message(9, 0x64), limits), qorldap::Enqueued::kOk);
    }
    LDAPMessage *fourth = new_message(9, 0x64);
    EXPECT_EQ(queue.enqueue(fourth, limits), qorldap::Enqueued::kResultBound);
    std::free(fourth);
    queue.clear();
    EXPECT_EQ(queue.unsolicited_messages(), 0u);
    EXPECT_FALSE(queue.in_use(9));
}

}  // namespace
