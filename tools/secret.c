/* The tool's passwords from where users put them: a file, read whole or up
 * to its first line end, or a prompt on the terminal with echo off. Each
 * lands in the caller's buffer of MAX_SECRET bytes and nowhere else (no
 * stdio buffer holds a copy); a failure is said on the standard error,
 * naming the option, the file and the reason. */
#define _GNU_SOURCE
#include "secret.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

void wipe_bytes(void *bytes, size_t n) {
    volatile char *p = (volatile char *)bytes;
    for (size_t i = 0; i < n; i++) p[i] = 0;
}

/* Prints "qorldap: " and the message to the standard error. */
static void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void complain(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("qorldap: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

/* The terminal while a prompt has its echo off, for the signal handlers,
 * which put its settings back before the signal takes its course. */
static int tty_fd = -1;
static struct termios tty_saved;
static struct termios tty_quiet;
static volatile sig_atomic_t tty_echo_off = 0;

static const int terminating_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
static const int stopping_signals[] = {SIGTSTP, SIGTTIN};
#define N_TERMINATING (sizeof terminating_signals / sizeof terminating_signals[0])
#define N_STOPPING (sizeof stopping_signals / sizeof stopping_signals[0])

static void set_handler(int sig, void (*handler)(int), struct sigaction *old) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, old);
}

/* Echo back on, then the signal's default: it ends the process (it is
 * delivered again once the handler returns). */
static void on_terminating_signal(int sig) {
    int saved_errno = errno;
    if (tty_echo_off) tcsetattr(tty_fd, TCSANOW, &tty_saved);
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

/* Echo back on while the process is stopped, and off again once it goes
 * on: the signal, unblocked here, stops the process inside the handler (or
 * is dropped, for a process group that no shell controls). */
static void on_stop_signal(int sig) {
    int saved_errno = errno;
    if (tty_echo_off) tcsetattr(tty_fd, TCSANOW, &tty_saved);
    signal(sig, SIG_DFL);
    raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    set_handler(sig, on_stop_signal, NULL);
    if (tty_echo_off) tcsetattr(tty_fd, TCSANOW, &tty_quiet);
    errno = saved_errno;
}

/* Writes the whole text to fd; 0 on success. */
static int write_all(int fd, const char *text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        text += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Reads one line from the terminal fd, without its line end, into dst.
 * Returns 0, or an errno value (EFBIG for a line too long). */
static int read_tty_line(int fd, char *dst) {
    size_t len = 0;
    int failure = 0;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        if (n == 0 || c == '\n' || c == '\r') break;
        if (len < MAX_SECRET - 1) {
            dst[len++] = c;
        } else {
            failure = EFBIG; /* read on to the line's end, keep nothing more */
        }
        wipe_bytes(&c, 1);
    }
    dst[len] = '\0';
    if (failure != 0) wipe_bytes(dst, MAX_SECRET);
    return failure;
}

/* Asks prompt on the terminal and reads one line into dst, with echo off
 * unless echo. Returns 0 or -1 (said on the standard error); an empty
 * answer is refused only when it is a secret. */
static int prompt_line(char *dst, const char *option, const char *prompt, int echo) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        complain("%s: cannot prompt for the %s: cannot open /dev/tty: %s", option, echo ? "answer" : "password",
                 strerror(errno));
        return -1;
    }
    struct termios saved;
    if (tcgetattr(fd, &saved) != 0) {
        complain("%s: cannot prompt for the %s: /dev/tty: %s", option, echo ? "answer" : "password",
                 strerror(errno));
        close(fd);
        return -1;
    }
    struct sigaction old_terminating[N_TERMINATING], old_stopping[N_STOPPING];
    tty_fd = fd;
    tty_saved = saved;
    tty_quiet = saved;
    if (!echo) tty_quiet.c_lflag &= (tcflag_t) ~(ECHO | ECHOE | ECHOK | ECHONL);
    for (size_t i = 0; i < N_TERMINATING; i++) {
        set_handler(terminating_signals[i], on_terminating_signal, &old_terminating[i]);
    }
    for (size_t i = 0; i < N_STOPPING; i++) set_handler(stopping_signals[i], on_stop_signal, &old_stopping[i]);

    int failure = 0;
    tty_echo_off = !echo;
    if (tcsetattr(fd, TCSAFLUSH, &tty_quiet) != 0) failure = errno;
    if (failure == 0 && write_all(fd, prompt) != 0) failure = errno != 0 ? errno : EIO;
    if (failure == 0) failure = read_tty_line(fd, dst);
    tcsetattr(fd, TCSANOW, &saved);
    tty_echo_off = 0;
    if (!echo) write_all(fd, "\n"); /* the line end that was not echoed */

    for (size_t i = 0; i < N_TERMINATING; i++) sigaction(terminating_signals[i], &old_terminating[i], NULL);
    for (size_t i = 0; i < N_STOPPING; i++) sigaction(stopping_signals[i], &old_stopping[i], NULL);
    tty_fd = -1;
    close(fd);

    if (failure == EFBIG) {
        complain("%s: the password is longer than %d bytes", option, MAX_SECRET - 1);
        return -1;
    }
    if (failure != 0) {
        complain("%s: cannot read the password from /dev/tty: %s", option, strerror(failure));
        return -1;
    }
    if (dst[0] == '\0' && !echo) {
        complain("%s: no password entered", option);
        return -1;
    }
    return 0;
}

int secret_from_prompt(char *dst, const char *option, const char *prompt) {
    return prompt_line(dst, option, prompt, 0);
}

int line_from_prompt(char *dst, const char *option, const char *prompt) {
    return prompt_line(dst, option, prompt, 1);
}

int secret_from_file(char *dst, const char *path, const char *option, int first_line) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        complain("%s: cannot read '%s': %s", option, path, strerror(errno));
        return -1;
    }
    size_t len = 0;
    int failure = 0;
    for (;;) {
        if (len == MAX_SECRET) {
            failure = EFBIG;
            break;
        }
        ssize_t n = read(fd, dst + len, MAX_SECRET - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        if (n == 0) break;
        len += (size_t)n;
    }
    close(fd);
    if (failure == EFBIG) {
        wipe_bytes(dst, MAX_SECRET);
        complain("%s: '%s' is longer than %d bytes", option, path, MAX_SECRET - 1);
        return -1;
    }
    if (failure != 0) {
        wipe_bytes(dst, MAX_SECRET);
        complain("%s: cannot read '%s': %s", option, path, strerror(failure));
        return -1;
    }
    if (first_line) {
        size_t end = 0;
        while (end < len && dst[end] != '\n' && dst[end] != '\r') end++;
        wipe_bytes(dst + end, MAX_SECRET - end);
        len = end;
    }
    dst[len] = '\0';
    if (memchr(dst, '\0', len) != NULL) {
        wipe_bytes(dst, MAX_SECRET);
        complain("%s: '%s' holds a NUL byte, which no password may hold", option, path);
        return -1;
    }
    if (len == 0) {
        complain("%s: '%s' is empty", option, path);
        return -1;
    }
    return 0;
}
