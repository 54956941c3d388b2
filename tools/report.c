/* report.c: the tool's messages to its user and its exit status (see
 * report.h). Every other file of the tool writes its errors through these. */
#include "report.h"

#include <stdarg.h>
#include <stdio.h>

/* "qorldap: ", the message and a newline on the standard error. */
static void say(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
static void say(const char *format, va_list ap) {
    fputs(PROGRAM ": ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
}

void complain(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    say(format, ap);
    va_end(ap);
}

int usage_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    say(format, ap);
    va_end(ap);
    fputs("Try '" PROGRAM " --help' for more information.\n", stderr);
    return USAGE_EXIT;
}

int exit_status(int rc) {
    if (rc == LDAP_SUCCESS) return 0;
    if (rc < 0 || rc > 255) return 255;
    return rc;
}
