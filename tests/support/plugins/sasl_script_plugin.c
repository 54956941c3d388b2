/* sasl_script_plugin.c: a test SASL plugin whose mechanism is a script of
 * two client messages, "step-one" and "step-two": it sends the first, hands
 * every challenge it gets to the next step and remembers the challenges in
 * order (sasl_script_challenges), refusing an empty one with
 * LDAP_PROTOCOL_ERROR. Further initialisation functions register the same
 * library in ways that break the contract:
 *   failing_init    an entry point that sends the first step and then fails
 *                   with LDAP_PLUG_BIND_FAILED
 *   nofn_init       stores its version but no entry point
 *   noversion_init  stores an entry point but no version
 *   oldversion_init stores version 0x7fff */
#include <string.h>

#include "plugconf.h"

#define PLUGIN_EXPORT __attribute__((visibility("default")))

static int version = LDAP_SASL_CONTRACT_VERSION;
static int other_version = 0x7fff;
static char challenges[256];
static int calls;

/* The challenges of the last bind, each followed by "|". */
PLUGIN_EXPORT const char *sasl_script_challenges(void) { return challenges; }

/* The number of calls of an entry point so far. */
PLUGIN_EXPORT int sasl_script_calls(void) { return calls; }

static void remember(const struct berval *bv) {
    size_t have = strlen(challenges);
    size_t len = bv != NULL ? bv->bv_len : 0;
    if (have + len + 2 > sizeof challenges) return;
    if (len != 0) memcpy(challenges + have, bv->bv_val, len);
    challenges[have + len] = '|';
    challenges[have + len + 1] = '\0';
}

static int script_bind(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                       LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact, void *defaults) {
    static char one[] = "step-one", two[] = "step-two";
    struct berval steps[2] = {{sizeof one - 1, one}, {sizeof two - 1, two}};
    (void)flags;
    (void)interact;
    (void)defaults;
    calls++;
    challenges[0] = '\0';
    for (int i = 0; i < 2; i++) {
        struct berval *challenge = NULL;
        int rc = ldap_sasl_bind_step(ld, dn, mechanism, &steps[i], serverctrls, clientctrls, &challenge);
        if (rc == LDAP_SASL_BIND_IN_PROGRESS) {
            int empty = challenge == NULL || challenge->bv_len == 0;
            remember(challenge);
            ber_bvfree(challenge);
            if (empty) return LDAP_PROTOCOL_ERROR;
            continue;
        }
        ber_bvfree(challenge);
        return rc;
    }
    return LDAP_PROTOCOL_ERROR; /* the script ended and the server wants more */
}

static int failing_bind(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                        LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact, void *defaults) {
    static char one[] = "step-one";
    struct berval step = {sizeof one - 1, one};
    struct berval *challenge = NULL;
    (void)flags;
    (void)interact;
    (void)defaults;
    calls++;
    ldap_sasl_bind_step(ld, dn, mechanism, &step, serverctrls, clientctrls, &challenge);
    ber_bvfree(challenge);
    return LDAP_PLUG_BIND_FAILED;
}

static int store(LDAP_Pblock *pb, void *fn, int *v) {
    if (v != NULL && plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_PLUGIN_VERSION, v) != 0) return -1;
    if (fn != NULL && plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_BIND_FN, fn) != 0) return -1;
    return 0;
}

PLUGIN_EXPORT int plugconf_init(LDAP_Pblock *pb) { return store(pb, (void *)script_bind, &version); }
PLUGIN_EXPORT int failing_init(LDAP_Pblock *pb) { return store(pb, (void *)failing_bind, &version); }
PLUGIN_EXPORT int nofn_init(LDAP_Pblock *pb) { return store(pb, NULL, &version); }
PLUGIN_EXPORT int noversion_init(LDAP_Pblock *pb) { return store(pb, (void *)script_bind, NULL); }
PLUGIN_EXPORT int oldversion_init(LDAP_Pblock *pb) { return store(pb, (void *)script_bind, &other_version); }
