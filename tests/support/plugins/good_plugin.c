/* good_plugin.c: a test plugin that follows the contract with the default
 * initialisation function: it stores its bind entry point under
 * LDAP_PBLOCK_SASL_BIND_FN and remembers what it was called with. */
#include <string.h>

#include "plugconf.h"

#define PLUGIN_EXPORT __attribute__((visibility("default")))

static int init_calls;
static char last_type[64];

PLUGIN_EXPORT int good_plugin_bind(void) { return 42; }

/* The number of calls of plugconf_init so far. */
PLUGIN_EXPORT int good_plugin_init_calls(void) { return init_calls; }

/* The type string found in the block of the last call. */
PLUGIN_EXPORT const char *good_plugin_last_type(void) { return last_type; }

PLUGIN_EXPORT int plugconf_init(LDAP_Pblock *pb) {
    void *type = NULL;
    init_calls++;
    if (plugconf_pblock_get(pb, LDAP_PBLOCK_PLUGIN_TYPE, &type) != 0 || type == NULL) return 1;
    strncpy(last_type, (const char *)type, sizeof(last_type) - 1);
    return plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_BIND_FN, (void *)good_plugin_bind);
}
