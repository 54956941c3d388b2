/* cyrus_sasl_plugin.c: a SASL plugin that runs any client mechanism of the
 * Cyrus SASL library (SCRAM-SHA-1, SCRAM-SHA-256, DIGEST-MD5, GSSAPI, ...)
 * for ldap_sasl_interactive_bind_s, through the contract of <plugconf.h>.
 *
 * Register it for each mechanism it is to run, e.g. in ldap.conf:
 *
 *     plugin sasl SCRAM-SHA-256 /usr/lib/x86_64-linux-gnu/libqorldap-cyrus-sasl.so
 *
 * The library asks Cyrus for the mechanism's messages (sasl_client_start,
 * sasl_client_step) and exchanges them with the server through
 * ldap_sasl_bind_step. When Cyrus needs a name, a password or a realm it
 * says so with interactions, which are handed to the application's
 * callback as LDAPSaslInteract records (the ids have the same values) and
 * its answers back; the copies made of them are wiped when the bind ends.
 *
 * Security layers are refused when the mechanism is negotiated (max_ssf 0,
 * maxbufsize 0): the connection carries LDAP as it is after the bind, so
 * integrity and confidentiality come from TLS. Without TLS, and off a
 * Unix-domain socket (ldapi://), mechanisms that send the password as it is
 * are excluded (Cyrus' noplaintext) unless the application passes
 * LDAP_SASL_ALLOW_CLEARTEXT. The service name is "ldap",
 * the server's host name the handle's (for GSSAPI: ldap/HOST@REALM).
 *
 * Channel binding. Over TLS, when the handle's LDAP_OPT_X_SASL_CBINDING
 * names a kind, its data (ldap_get_channel_binding) goes to Cyrus as the
 * SASL_CHANNEL_BINDING property, named "tls-unique", "tls-server-end-point"
 * or "tls-exporter" (see below for the form), so that the mechanisms that bind (SCRAM-*-PLUS,
 * GSSAPI with channel bindings) can run and those that cannot say so to the
 * server. With LDAP_OPT_X_SASL_CBINDING_CRITICAL the binding is critical:
 * Cyrus refuses a mechanism that does not bind, and a connection without
 * data of that kind fails the bind; without it such a connection binds
 * unbound (and a -PLUS mechanism is then not available). The binding is
 * named "ldap" and its data is the type's name, a colon and the data, as
 * slapd 2.5 expects (its SCRAM-*-PLUS refuses the standard names) and GSSAPI
 * servers take; with LDAP_OPT_X_SASL_CBINDING_RFC_FORM it is named by its
 * type and its data is the data alone (RFC 5802). */
#include <pthread.h>
#include <sys/socket.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sasl/sasl.h>

#include "ldap.h"
#include "plugconf.h"

#define PLUGIN_EXPORT __attribute__((visibility("default")))

/* A bind has at most this many round trips; a server that wants more is
 * refused. */
#define MAX_STEPS 32
/* At most this many answers of the application are kept per bind. */
#define MAX_ANSWERS 32

static int contract_version = LDAP_SASL_CONTRACT_VERSION;

static pthread_once_t cyrus_once = PTHREAD_ONCE_INIT;
static int cyrus_init_rc = SASL_FAIL;

static void init_cyrus(void) { cyrus_init_rc = sasl_client_init(NULL); }

/* The values a mechanism may ask for. A callback without a procedure tells
 * Cyrus to ask through interactions (SASL_INTERACT) instead. */
static sasl_callback_t interaction_callbacks[] = {
    {SASL_CB_GETREALM, NULL, NULL},   {SASL_CB_USER, NULL, NULL},         {SASL_CB_AUTHNAME, NULL, NULL},
    {SASL_CB_PASS, NULL, NULL},       {SASL_CB_ECHOPROMPT, NULL, NULL},   {SASL_CB_NOECHOPROMPT, NULL, NULL},
    {SASL_CB_LIST_END, NULL, NULL}};

/* One bind: the application's callback and the answers it gave, which
 * Cyrus reads until the next step. */
struct bind_state {
    LDAP *ld;
    unsigned flags;
    LDAPSaslInteractProc *interact;
    void *defaults;
    char *answers[MAX_ANSWERS];
    size_t lengths[MAX_ANSWERS];
    int count;
};

static void wipe_answers(struct bind_state *st) {
    for (int i = 0; i < st->count; i++) {
        explicit_bzero(st->answers[i], st->lengths[i]);
        free(st->answers[i]);
        st->answers[i] = NULL;
    }
    st->count = 0;
}

static int fail(LDAP *ld, int code, const char *text) {
    ldap_set_lderrno(ld, code, NULL, text);
    return code;
}

/* Answers the interactions in (ended by SASL_CB_LIST_END) through the
 * application's callback. */
static int answer(struct bind_state *st, sasl_interact_t *in) {
    int n = 0;
    while (in[n].id != SASL_CB_LIST_END) n++;
    LDAPSaslInteract *records = calloc((size_t)n + 1, sizeof *records);
    if (records == NULL) return fail(st->ld, LDAP_NO_MEMORY, NULL);
    for (int i = 0; i < n; i++) {
        records[i].id = in[i].id;
        records[i].challenge = in[i].challenge;
        records[i].prompt = in[i].prompt;
        records[i].defresult = in[i].defresult;
    }
    records[n].id = LDAP_SASL_CB_LIST_END;
    int rc = st->interact != NULL ? st->interact(st->ld, st->flags, st->defaults, records) : LDAP_SUCCESS;
    if (rc != LDAP_SUCCESS) {
        free(records);
        return fail(st->ld, rc, "The application's interaction ended the bind");
    }
    for (int i = 0; i < n; i++) {
        const char *value = records[i].result;
        size_t len = records[i].len;
        if (value == NULL) {
            value = in[i].defresult != NULL ? in[i].defresult : "";
            len = strlen(value);
        }
        if (st->count == MAX_ANSWERS) {
            free(records);
            return fail(st->ld, LDAP_LOCAL_ERROR, "The mechanism asked too many questions");
        }
        char *copy = malloc(len + 1);
        if (copy == NULL) {
            free(records);
            return fail(st->ld, LDAP_NO_MEMORY, NULL);
        }
        memcpy(copy, value, len);
        copy[len] = '\0';
        st->answers[st->count] = copy;
        st->lengths[st->count] = len + 1;
        st->count++;
        in[i].result = copy;
        in[i].len = (unsigned)len;
    }
    free(records);
    return LDAP_SUCCESS;
}

/* A Cyrus failure as a result code, with Cyrus' own text (it names no
 * secret). */
static int cyrus_failure(LDAP *ld, sasl_conn_t *conn, int rc) {
    const char *detail = conn != NULL ? sasl_errdetail(conn) : sasl_errstring(rc, NULL, NULL);
    if (rc == SASL_NOMECH) return fail(ld, LDAP_AUTH_UNKNOWN, detail);
    if (rc == SASL_NOMEM) return fail(ld, LDAP_NO_MEMORY, detail);
    if (rc == SASL_BADPARAM) return fail(ld, LDAP_PARAM_ERROR, detail);
    return fail(ld, LDAP_LOCAL_ERROR, detail);
}

/* True when the handle's connection is kept from other eyes: secured by
 * TLS, or a Unix-domain socket (ldapi://), which never leaves the machine.
 * A handle not yet connected, and not one that secures every connection,
 * is connected first, as the first step would connect it, so that the
 * socket it ends up on decides. */
static int protected_channel(LDAP *ld) {
    const Sockbuf *sb = ld->ld_sb;
    if (sb == NULL) return 0;
    if (sb->sb_sd == -1) {
        if (ld->sslInUse == 1 || ld->velkEnv != NULL) return 1;
        if (ldap_connect(ld) != LDAP_SUCCESS || sb->sb_sd == -1) return 0;
    }
    if (sb->velkSocHandle != NULL && *sb->velkSocHandle != NULL) return 1;
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    return getsockname(sb->sb_sd, (struct sockaddr *)&addr, &len) == 0 && addr.ss_family == AF_UNIX;
}

static void wipe_challenge(struct berval *bv) {
    if (bv == NULL) return;
    if (bv->bv_val != NULL) explicit_bzero(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
}

/* The channel binding handed to Cyrus, which keeps pointers to it until the
 * connection is disposed of. */
struct channel_binding {
    sasl_channel_binding_t cb;
    unsigned char *data;
};

static const char *binding_name(int kind) {
    switch (kind) {
        case LDAP_OPT_X_SASL_CBINDING_TLS_UNIQUE: return "tls-unique";
        case LDAP_OPT_X_SASL_CBINDING_TLS_ENDPOINT: return "tls-server-end-point";
        case LDAP_OPT_X_SASL_CBINDING_TLS_EXPORTER: return "tls-exporter";
        default: return NULL;
    }
}

/* Gives conn the channel binding the handle asks for, if any: named by its
 * type with the data as it is, or in the "ldap" form, named "ldap" with the
 * data after its type and a colon. */
static int bind_channel(LDAP *ld, sasl_conn_t *conn, struct channel_binding *binding) {
    int option = LDAP_OPT_X_SASL_CBINDING_NONE;
    if (ldap_get_option(ld, LDAP_OPT_X_SASL_CBINDING, &option) != LDAP_SUCCESS) return LDAP_SUCCESS;
    int critical = (option & LDAP_OPT_X_SASL_CBINDING_CRITICAL) != 0;
    int ldap_form = (option & LDAP_OPT_X_SASL_CBINDING_RFC_FORM) == 0;
    int kind = option & ~(LDAP_OPT_X_SASL_CBINDING_CRITICAL | LDAP_OPT_X_SASL_CBINDING_RFC_FORM);
    const char *name = binding_name(kind);
    if (name == NULL) return LDAP_SUCCESS;
    /* The data is that of the connection open now: a handle connected on
     * request opens its connection (and TLS) here, as its first step would. */
    const Sockbuf *sb = ld->ld_sb;
    if (sb == NULL || sb->sb_sd == -1) {
        int crc = ldap_connect(ld);
        if (crc != LDAP_SUCCESS) return crc;
    }
    struct berval *data = NULL;
    int rc = ldap_get_channel_binding(ld, kind, &data);
    if (rc != LDAP_SUCCESS) {
        /* A binding that is not critical gives way to a channel without it. */
        if (!critical && rc == LDAP_NOT_SUPPORTED) return LDAP_SUCCESS;
        return rc;
    }
    size_t prefix = ldap_form ? strlen(name) + 1 : 0;
    binding->data = malloc(prefix + data->bv_len);
    if (binding->data == NULL) {
        ber_bvfree(data);
        return fail(ld, LDAP_NO_MEMORY, NULL);
    }
    if (ldap_form) {
        memcpy(binding->data, name, prefix - 1);
        binding->data[prefix - 1] = ':';
    }
    memcpy(binding->data + prefix, data->bv_val, data->bv_len);
    binding->cb.name = ldap_form ? "ldap" : name;
    binding->cb.critical = critical;
    binding->cb.len = (unsigned)(prefix + data->bv_len);
    binding->cb.data = binding->data;
    ber_bvfree(data);
    rc = sasl_setprop(conn, SASL_CHANNEL_BINDING, &binding->cb);
    return rc == SASL_OK ? LDAP_SUCCESS : cyrus_failure(ld, conn, rc);
}

/* The interactions a mechanism asked for are its own block, which it frees
 * when it is called again; a bind that ends on an unanswered question frees
 * it here, as the mechanism is not called again. */
static void give_up_interactions(sasl_interact_t **interactions) {
    free(*interactions);
    *interactions = NULL;
}

static int run_exchange(struct bind_state *st, sasl_conn_t *conn, const char *dn, const char *mechanism,
                        LDAPControl **serverctrls, LDAPControl **clientctrls) {
    sasl_interact_t *interactions = NULL;
    const char *out = NULL;
    unsigned outlen = 0;
    const char *chosen = NULL;
    int rc;
    while ((rc = sasl_client_start(conn, mechanism, &interactions, &out, &outlen, &chosen)) == SASL_INTERACT) {
        int arc = answer(st, interactions);
        if (arc != LDAP_SUCCESS) {
            give_up_interactions(&interactions);
            return arc;
        }
    }
    if (rc != SASL_OK && rc != SASL_CONTINUE) return cyrus_failure(st->ld, conn, rc);
    int cyrus_done = rc == SASL_OK;
    for (int step = 0; step < MAX_STEPS; step++) {
        /* The message stays Cyrus'; the step only reads it. */
        struct berval cred = {outlen, (char *)(uintptr_t)out};
        struct berval *challenge = NULL;
        int lrc = ldap_sasl_bind_step(st->ld, dn, mechanism, out != NULL ? &cred : NULL, serverctrls, clientctrls,
                                      &challenge);
        if (lrc != LDAP_SUCCESS && lrc != LDAP_SASL_BIND_IN_PROGRESS) {
            wipe_challenge(challenge);
            return lrc;
        }
        if (lrc == LDAP_SUCCESS && (cyrus_done || challenge == NULL || challenge->bv_len == 0)) {
            wipe_challenge(challenge);
            return LDAP_SUCCESS;
        }
        /* A challenge, or the server's last word with its success (SCRAM's
         * proof of the server), goes to Cyrus. */
        out = NULL;
        outlen = 0;
        while ((rc = sasl_client_step(conn, challenge != NULL ? challenge->bv_val : NULL,
                                      challenge != NULL ? (unsigned)challenge->bv_len : 0, &interactions, &out,
                                      &outlen)) == SASL_INTERACT) {
            int arc = answer(st, interactions);
            if (arc != LDAP_SUCCESS) {
                give_up_interactions(&interactions);
                wipe_challenge(challenge);
                return arc;
            }
        }
        wipe_challenge(challenge);
        if (rc != SASL_OK && rc != SASL_CONTINUE) return cyrus_failure(st->ld, conn, rc);
        cyrus_done = rc == SASL_OK;
        if (lrc == LDAP_SUCCESS) {
            if (!cyrus_done || (out != NULL && outlen != 0)) {
                return fail(st->ld, LDAP_LOCAL_ERROR, "The server claimed success before the mechanism completed");
            }
            return LDAP_SUCCESS;
        }
    }
    return fail(st->ld, LDAP_LOCAL_ERROR, "The server wanted more steps than a bind may take");
}

static int cyrus_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **serverctrls,
                           LDAPControl **clientctrls, unsigned flags, LDAPSaslInteractProc *interact,
                           void *defaults) {
    pthread_once(&cyrus_once, init_cyrus);
    if (cyrus_init_rc != SASL_OK) return cyrus_failure(ld, NULL, cyrus_init_rc);
    const char *host = ld->ld_host != NULL ? ld->ld_host : "localhost";
    sasl_conn_t *conn = NULL;
    int rc = sasl_client_new("ldap", host, NULL, NULL, interaction_callbacks, 0, &conn);
    if (rc != SASL_OK) return cyrus_failure(ld, NULL, rc);
    /* First, as it may open the connection that the properties look at. */
    struct channel_binding binding;
    memset(&binding, 0, sizeof binding);
    rc = bind_channel(ld, conn, &binding);
    if (rc != LDAP_SUCCESS) {
        sasl_dispose(&conn);
        free(binding.data);
        return rc;
    }
    sasl_security_properties_t props;
    memset(&props, 0, sizeof props);
    props.min_ssf = 0;
    props.max_ssf = 0;     /* no security layer: see the top of this file */
    props.maxbufsize = 0;
    props.security_flags = protected_channel(ld) || (flags & LDAP_SASL_ALLOW_CLEARTEXT) ? 0 : SASL_SEC_NOPLAINTEXT;
    rc = sasl_setprop(conn, SASL_SEC_PROPS, &props);
    if (rc != SASL_OK) {
        int code = cyrus_failure(ld, conn, rc);
        sasl_dispose(&conn);
        free(binding.data);
        return code;
    }
    struct bind_state st;
    memset(&st, 0, sizeof st);
    st.ld = ld;
    st.flags = flags;
    st.interact = interact;
    st.defaults = defaults;
    int code = run_exchange(&st, conn, dn, mechanism, serverctrls, clientctrls);
    sasl_dispose(&conn);
    free(binding.data);
    wipe_answers(&st);
    return code;
}

PLUGIN_EXPORT int plugconf_init(LDAP_Pblock *pb) {
    void *library_version = NULL;
    if (plugconf_pblock_get(pb, LDAP_PBLOCK_SASL_LIBRARY_VERSION, &library_version) != 0 ||
        library_version == NULL || *(const int *)library_version != LDAP_SASL_CONTRACT_VERSION) {
        return -1;
    }
    if (plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_PLUGIN_VERSION, &contract_version) != 0) return -1;
    return plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_BIND_FN, (void *)cyrus_sasl_bind);
}
