/* value.c: base64 values of the command line and of the output (see
 * value.h). */
#include "value.h"

#include <stdlib.h>
#include <string.h>

#include "syntax.h"

void base64_encode(const unsigned char *in, size_t n, char *out) {
    out[qorldap_base64_encode(in, n, out)] = '\0';
}

int base64_decode(const char *text, unsigned char **out, size_t *outlen) {
    size_t n = strlen(text);
    unsigned char *buf = malloc(n / 4 * 3 + 1);
    if (buf == NULL) return -1;
    size_t len = qorldap_base64_decode(text, n, buf);
    if (len == (size_t)-1) {
        free(buf);
        return -1;
    }
    buf[len] = '\0';
    *out = buf;
    *outlen = len;
    return 0;
}
