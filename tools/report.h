/* report.h: how the qorldap tool speaks to its user: messages on the
 * standard error, the hint after a usage error, and the exit status. */
#ifndef QORLDAP_TOOL_REPORT_H
#define QORLDAP_TOOL_REPORT_H

#include <ldap.h>

#define PROGRAM "qorldap"
/* Bad usage: LDAP_PARAM_ERROR, a code of the client side that no server
 * sends, so that it never stands for a server's answer. */
#define USAGE_EXIT LDAP_PARAM_ERROR

/* Prints "qorldap: " and the message to the standard error. */
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* A usage error: the message, then the hint. Returns USAGE_EXIT. */
int usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The exit status of a code: 0, the code, or 255. */
int exit_status(int rc);

#endif
