/* named_plugin.c: a test plugin whose initialisation functions have names of
 * their own: custom_init follows the contract, nobind_init succeeds without
 * storing a bind entry point. It has no plugconf_init. */
#include "plugconf.h"

#define PLUGIN_EXPORT __attribute__((visibility("default")))

static int init_calls;

PLUGIN_EXPORT int named_plugin_bind(void) { return 7; }

PLUGIN_EXPORT int named_plugin_init_calls(void) { return init_calls; }

PLUGIN_EXPORT int custom_init(LDAP_Pblock *pb) {
    init_calls++;
    return plugconf_pblock_set(pb, LDAP_PBLOCK_SASL_BIND_FN, (void *)named_plugin_bind);
}

PLUGIN_EXPORT int nobind_init(LDAP_Pblock *pb) {
    (void)pb;
    init_calls++;
    return 0;
}
