/* nofn_plugin.c: a test library without an initialisation function. */
#define PLUGIN_EXPORT __attribute__((visibility("default")))

PLUGIN_EXPORT int nofn_plugin_marker(void) { return 1; }
