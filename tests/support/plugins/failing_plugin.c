/* failing_plugin.c: a test plugin whose initialisation function fails. */
#include "plugconf.h"

#define PLUGIN_EXPORT __attribute__((visibility("default")))

PLUGIN_EXPORT int plugconf_init(LDAP_Pblock *pb) {
    (void)pb;
    return 7;
}
