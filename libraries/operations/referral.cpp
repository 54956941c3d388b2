// referral.cpp: following referrals and continuation references for the
// synchronous operations (referral.h).
//
// Each URL followed gets a handle of its own, made as ldap_initialize makes
// one for the URL's scheme, host and port, with the options of the caller's
// handle (limits, timeouts, TLS settings, controls, dereferencing, size and
// time limits). Before the request goes out again the application's rebind
// procedure, when there is one, binds that handle (it is called with it,
// the URL, the operation's request tag and the first request's message id);
// without one the request is sent anonymously. The handle is unbound once
// its whole result has arrived. Only ldap:// and ldaps:// URLs that name a
// host are followed: a server's referral never makes the library open a
// local socket or look servers up for it.
#include "referral.h"

#include <strings.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "callframe.h"
#include "handle_options.h"
#include "lderror.h"
#include "memory.h"
#include "queue.h"
#include "request.h"
#include "tlscontext.h"
#include "trace.h"

namespace {

using qorldap::ReferralTarget;
using qorldap::Resend;

struct UrlDesc {
    LDAPURLDesc *d = nullptr;
    ~UrlDesc() {
        if (d != nullptr) ldap_free_urldesc(d);
    }
};

struct UrlArray {
    char **v = nullptr;
    ~UrlArray() {
        if (v != nullptr) ldap_memvfree(reinterpret_cast<void **>(v));
    }
};

// Which of the fields after the DN (attributes, scope, filter) the URL
// gives: ldap_url_parse fills in the defaults of those it leaves out.
struct GivenFields {
    bool scope = false;
    bool filter = false;
};

GivenFields given_fields(const char *url) {
    GivenFields g;
    const char *p = std::strstr(url, "://");
    if (p == nullptr) return g;
    p = std::strchr(p + 3, '/');
    if (p == nullptr) return g;
    int field = 0;  // 0 the DN, 1 attributes, 2 scope, 3 filter
    for (const char *c = p + 1; *c != '\0' && field <= 3; c++) {
        if (*c == '?') {
            field++;
            continue;
        }
        if (field == 2) g.scope = true;
        if (field == 3) g.filter = true;
    }
    return g;
}

// Gives the new handle to the options of from (both locked by the caller).
bool inherit_options(LDAP *to, LDAP *from) {
    ldapreq *dst = qorldap::exchange_state(to);
    ldapreq *src = qorldap::exchange_state(from);
    if (dst == nullptr || src == nullptr || dst->tls.state == nullptr || src->tls.state == nullptr) return false;
    if (!qorldap::tls_settings_copy(&dst->tls.state->settings, src->tls.state->settings)) return false;
    LDAPControl **server = nullptr, **client = nullptr;
    if (ldap_copy_controls(&server, from->ld_serverctrls) != LDAP_SUCCESS) return false;
    if (ldap_copy_controls(&client, from->ld_clientctrls) != LDAP_SUCCESS) {
        ldap_controls_free(server);
        return false;
    }
    ldap_controls_free(to->ld_serverctrls);
    ldap_controls_free(to->ld_clientctrls);
    to->ld_serverctrls = server;
    to->ld_clientctrls = client;
    dst->limits = src->limits;
    dst->time_limits = src->time_limits;
    dst->options = src->options;
    to->ld_version = from->ld_version;
    to->ld_deref = from->ld_deref;
    to->ld_sizelimit = from->ld_sizelimit;
    to->ld_timelimit = from->ld_timelimit;
    return true;
}

// The handle for one referral URL, unbound when it goes.
class ReferralHandle {
  public:
    ReferralHandle() = default;
    ~ReferralHandle() {
        if (ld_ != nullptr) (void)ldap_unbind_ext(ld_, nullptr, nullptr);
    }
    ReferralHandle(const ReferralHandle &) = delete;
    ReferralHandle &operator=(const ReferralHandle &) = delete;

    // Makes the handle for the server of u with the options of parent
    // (locked by the caller).
    int open(const LDAPURLDesc *u, LDAP *parent) {
        char server[512];
        bool v6 = std::strchr(u->lud_host, ':') != nullptr;
        int n = u->lud_port > 0 ? std::snprintf(server, sizeof server, v6 ? "%s://[%s]:%d" : "%s://%s:%d",
                                                u->lud_scheme, u->lud_host, u->lud_port)
                                : std::snprintf(server, sizeof server, v6 ? "%s://[%s]" : "%s://%s",
                                                u->lud_scheme, u->lud_host);
        if (n < 0 || static_cast<size_t>(n) >= sizeof server) return LDAP_PARAM_ERROR;
        int rc = ldap_initialize(&ld_, server);
        if (rc != LDAP_SUCCESS) return rc;
        qorldap::HandleFrame frame(ld_);
        if (!frame.valid()) return frame.refusal();
        return inherit_options(ld_, parent) ? LDAP_SUCCESS : LDAP_NO_MEMORY;
    }

    LDAP *ld() const { return ld_; }

  private:
    LDAP *ld_ = nullptr;
};

// The last message of the chain m.
LDAPMessage *tail_of(LDAPMessage *m) {
    while (m->lm_chain != nullptr) m = m->lm_chain;
    return m;
}

class Chaser {
  public:
    Chaser(LDAP *ld, const Resend &op) : ld_(ld), op_(op) {
        hop_limit_ = qorldap::exchange_state(ld)->options.refhoplimit;
    }
    ~Chaser() { truncate(0); }
    Chaser(const Chaser &) = delete;
    Chaser &operator=(const Chaser &) = delete;

    // Follows *res while it is a referral, then (for a search) the
    // references of its chain. hops: the referrals followed to reach *res.
    int chase(LDAPMessage **res, int hops) {
        int stopped = LDAP_SUCCESS;
        for (;;) {
            LDAPMessage *final_msg = tail_of(*res);
            if (final_msg->lm_msgtype == LDAP_RES_SEARCH_ENTRY ||
                final_msg->lm_msgtype == LDAP_RES_SEARCH_REFERENCE)
                break;
            int code = 0;
            UrlArray urls;
            if (qorldap::referral_urls(final_msg, &code, &urls.v) != LDAP_SUCCESS || code != LDAP_REFERRAL ||
                urls.v == nullptr)
                break;
            if (hops >= hop_limit_) {
                stopped = stop(LDAP_REFERRAL_LIMIT_EXCEEDED, "the hop limit", urls.v[0]);
                break;
            }
            LDAPMessage *got = nullptr;
            int rc = follow_any(urls.v, false, &got);
            if (got == nullptr) {
                if (rc == LDAP_LOOP_DETECT || rc == LDAP_REFERRAL_LIMIT_EXCEEDED) stopped = rc;
                break;
            }
            ldap_msgfree(*res);
            *res = got;
            hops++;
        }
        if (op_.scope >= 0) chase_references(res, hops);
        return stopped;
    }

  private:
    // Follows the first URL of urls that answers; *got its whole result.
    // Returns LDAP_SUCCESS, or why none was followed: LDAP_LOOP_DETECT,
    // LDAP_REFERRAL_LIMIT_EXCEEDED (with the handle's text set), or the
    // failure of the last URL tried.
    int follow_any(char **urls, bool reference, LDAPMessage **got) {
        int last = LDAP_REFERRAL;
        for (char **url = urls; *url != nullptr; url++) {
            if (seen(*url)) {
                last = stop(LDAP_LOOP_DETECT, "a loop: it was followed before in this chain", *url);
                continue;
            }
            if (connections_ >= qorldap::kMaxReferralConnections) {
                return stop(LDAP_REFERRAL_LIMIT_EXCEEDED, "the bound of connections a call opens", *url);
            }
            // Each URL of the path had a connection of its own: the bound
            // of connections bounds the path.
            assert(depth_ <= connections_ && depth_ < qorldap::kMaxReferralConnections);
            char *copy = qorldap::dup_string(*url);
            if (copy == nullptr) return LDAP_NO_MEMORY;
            path_[depth_++] = copy;
            int rc = follow(*url, reference, got);
            if (rc == LDAP_SUCCESS) return LDAP_SUCCESS;
            truncate(depth_ - 1);
            last = rc;
        }
        return last;
    }

    int follow(const char *url, bool reference, LDAPMessage **got) {
        UrlDesc u;
        if (ldap_url_parse(url, &u.d) != 0) return LDAP_PARAM_ERROR;
        bool network = std::strcmp(u.d->lud_scheme, "ldap") == 0 || std::strcmp(u.d->lud_scheme, "ldaps") == 0;
        if (!network || u.d->lud_host == nullptr || *u.d->lud_host == '\0') return LDAP_PARAM_ERROR;
        GivenFields given = given_fields(url);
        ReferralTarget t{nullptr, -1, nullptr};
        if (u.d->lud_dn != nullptr && *u.d->lud_dn != '\0') t.dn = u.d->lud_dn;
        if (reference && t.dn == nullptr) return LDAP_PARAM_ERROR;
        if (op_.scope >= 0) {
            if (given.scope) {
                t.scope = u.d->lud_scope;
            } else if (reference && op_.scope == LDAP_SCOPE_ONELEVEL) {
                // The reference stands for one entry of the level searched.
                t.scope = LDAP_SCOPE_BASE;
            }
            if (given.filter && u.d->lud_filter != nullptr) t.filter = u.d->lud_filter;
        }
        connections_++;
        LDAP_TRACE(LDAP_DEBUG_TRACE, "referral: following %s\n", url);
        ReferralHandle handle;
        int rc = handle.open(u.d, ld_);
        if (rc != LDAP_SUCCESS) return rc;
        ldapreq *state = qorldap::exchange_state(ld_);
        if (state->rebind_proc != nullptr) {
            // The procedure binds with the synchronous calls on the new
            // handle, which take its lock.
            rc = state->rebind_proc(handle.ld(), url, static_cast<ber_tag_t>(op_.tag), op_.msgid,
                                    state->rebind_params);
            if (rc != LDAP_SUCCESS) {
                LDAP_TRACE(LDAP_DEBUG_TRACE, "referral: the rebind procedure failed for %s (%d)\n", url, rc);
                return rc;
            }
        }
        qorldap::HandleFrame frame(handle.ld());
        if (!frame.valid()) return frame.refusal();
        int msgid = 0;
        rc = op_.send(handle.ld(), t, op_.data, &msgid);
        if (rc != LDAP_SUCCESS) return rc;
        rc = qorldap::wait_for_result(handle.ld(), msgid, nullptr, got);
        if (rc != LDAP_SUCCESS) return rc;
        // As if from the first server.
        for (LDAPMessage *m = *got; m != nullptr; m = m->lm_chain) m->lm_msgid = op_.msgid;
        return LDAP_SUCCESS;
    }

    // Replaces each reference of the search chain *res that can be followed
    // and whose search there succeeds by the entries and references its
    // server returned.
    void chase_references(LDAPMessage **res, int hops) {
        LDAPMessage **link = res;
        while (*link != nullptr) {
            LDAPMessage *m = *link;
            if (m->lm_msgtype != LDAP_RES_SEARCH_REFERENCE || hops >= hop_limit_) {
                link = &m->lm_chain;
                continue;
            }
            int code = 0;
            UrlArray urls;
            LDAPMessage *got = nullptr;
            int depth = depth_;
            if (qorldap::referral_urls(m, &code, &urls.v) != LDAP_SUCCESS || urls.v == nullptr ||
                follow_any(urls.v, true, &got) != LDAP_SUCCESS || got == nullptr) {
                link = &m->lm_chain;
                continue;
            }
            (void)chase(&got, hops + 1);
            truncate(depth);
            int got_code = -1;
            UrlArray unused;
            if (qorldap::referral_urls(tail_of(got), &got_code, &unused.v) != LDAP_SUCCESS ||
                got_code != LDAP_SUCCESS) {
                // Not answered there (a referral that led nowhere, an
                // error): the reference stays for the caller.
                ldap_msgfree(got);
                link = &m->lm_chain;
                continue;
            }
            // The entries and references before the search's own result
            // take the reference's place.
            LDAPMessage *after = m->lm_chain;
            m->lm_chain = nullptr;
            ldap_msgfree(m);
            LDAPMessage **end = &got;
            while (*end != nullptr && (*end)->lm_msgtype != LDAP_RES_SEARCH_RESULT) end = &(*end)->lm_chain;
            if (*end != nullptr) ldap_msgfree(*end);
            *end = after;
            *link = got;
            link = end;
        }
    }

    bool seen(const char *url) const {
        for (int i = 0; i < depth_; i++) {
            if (strcasecmp(path_[i], url) == 0) return true;
        }
        return false;
    }

    void truncate(int depth) {
        while (depth_ > depth) std::free(path_[--depth_]);
    }

    int stop(int code, const char *why, const char *url) {
        char text[600];
        std::snprintf(text, sizeof text, "Referral not followed: %s (%.400s)", why, url);
        LDAP_TRACE(LDAP_DEBUG_TRACE, "referral: %s\n", text);
        std::snprintf(stop_text_, sizeof stop_text_, "%s", text);
        return code;
    }

  public:
    const char *stop_text() const { return stop_text_; }

  private:
    LDAP *ld_;
    const Resend &op_;
    int hop_limit_ = 5;
    int connections_ = 0;
    // The URLs followed to reach the result being chased.
    char *path_[qorldap::kMaxReferralConnections] = {};
    int depth_ = 0;
    char stop_text_[600] = "";
};

}  // namespace

namespace qorldap {

bool chasing_referrals(LDAP *ld) noexcept {
    const ldapreq *state = exchange_state(ld);
    return state != nullptr && state->options.referrals;
}

int chase_referrals(LDAP *ld, const Resend &op, LDAPMessage **res) noexcept {
    if (*res == nullptr || !chasing_referrals(ld)) return LDAP_SUCCESS;
    Chaser chaser(ld, op);
    int rc = chaser.chase(res, 0);
    if (rc == LDAP_SUCCESS) return LDAP_SUCCESS;
    (void)finish_sync(ld, *res, true);
    // The handle's lock is held: its fields are set here, not through
    // ldap_set_lderrno.
    std::free(ld->ld_error);
    ld->ld_error = dup_string(chaser.stop_text());
    return set_error(ld, rc);
}

int finish_sync_chased(LDAP *ld, const Resend &op) noexcept {
    LDAPMessage *res = nullptr;
    int rc = wait_for_result(ld, op.msgid, nullptr, &res);
    if (rc != LDAP_SUCCESS) return rc;
    rc = chase_referrals(ld, op, &res);
    if (rc != LDAP_SUCCESS) {
        ldap_msgfree(res);
        return rc;
    }
    return finish_sync(ld, res, false);
}

}  // namespace qorldap
