/* The tool's passwords: read from a file or asked for on the terminal. */
#ifndef QORLDAP_TOOL_SECRET_H
#define QORLDAP_TOOL_SECRET_H

#include <stddef.h>

/* The size of a password buffer: a password holds at most MAX_SECRET - 1
 * bytes. */
#define MAX_SECRET 1024

/* wipe_bytes clears n bytes at bytes in a way the compiler may not drop as
 * a dead store. */
void wipe_bytes(void *bytes, size_t n);

/* secret_from_file reads the password in the file path into dst (MAX_SECRET
 * bytes): the whole file, as ldap-utils read password files, or with
 * first_line its first line without the line end. Returns 0, or -1 after
 * naming option, the file and the reason on the standard error: it cannot
 * be read, it is empty, longer than MAX_SECRET - 1 bytes, or holds a NUL
 * byte. dst is wiped on failure. */
int secret_from_file(char *dst, const char *path, const char *option, int first_line);

/* secret_from_prompt writes prompt on the terminal (/dev/tty, whatever the
 * standard streams are) and reads one line into dst (MAX_SECRET bytes) with
 * echo off. The terminal's settings are put back on every way out: the line
 * read, a failure, and a signal meanwhile (one that ends the process ends it
 * with echo on; one that stops it stops it with echo on, and echo goes off
 * again when it goes on). Returns 0, or -1 after saying why on the standard
 * error, naming option: no terminal, a read error, a line too long, or an
 * empty answer. */
int secret_from_prompt(char *dst, const char *option, const char *prompt);

/* line_from_prompt asks prompt on the terminal as secret_from_prompt does,
 * with echo on, for what is no secret (a SASL user name); an empty answer
 * is accepted. Same results. */
int line_from_prompt(char *dst, const char *option, const char *prompt);

#endif
