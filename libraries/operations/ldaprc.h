// ldaprc.h: the client configuration of ldap.conf(5), read into the
// process's defaults for new handles (see qorldap-ldaprc(5)).
//
// The files are read once in the process (read_client_config_once of
// defaults.h), in this order, later settings replacing earlier ones:
//   the system file /etc/ldap/ldap.conf;
//   $HOME/ldaprc, $HOME/.ldaprc, ./ldaprc;
//   the file $LDAPCONF names;
//   with $LDAPRC set: $HOME/$LDAPRC, $HOME/.$LDAPRC, ./$LDAPRC;
//   the variables LDAP<KEY> (LDAPURI, LDAPBASE, LDAPTLS_CACERT, ...).
// With LDAPNOINIT set nothing is read. A program run with raised privileges
// reads the system file only, and no variable at all.
#ifndef QORLDAP_OPERATIONS_LDAPRC_H
#define QORLDAP_OPERATIONS_LDAPRC_H

#include <cstddef>

namespace qorldap {

// The bounds of a file: a larger file is not read at all; a longer line
// (its bytes before the newline) is skipped whole. A variable's value is
// bounded as a line is.
inline constexpr size_t kLdaprcMaxFileBytes = 64 * 1024;
inline constexpr size_t kLdaprcMaxLineBytes = 2048;

// One setting of a file: the key (never empty) and the value (never empty),
// both without the blanks around them, both pointing into the text read.
struct LdaprcSetting {
    const char *key;
    size_t key_len;
    const char *value;
    size_t value_len;
};

// Reads the settings of the text of a file, text[0, size), in their order:
// each line is a key, a run of non-blanks, then blanks, then the value up
// to the last non-blank of the line. Blank lines, lines whose first
// non-blank is '#', lines with a key only, lines longer than
// kLdaprcMaxLineBytes and lines holding a NUL byte are skipped. Blanks are
// space, tab, CR, VT and FF. False, with nothing passed to each, when size
// is over kLdaprcMaxFileBytes.
bool read_ldaprc_text(const char *text, size_t size, void (*each)(void *arg, const LdaprcSetting &setting),
                      void *arg) noexcept;

// ldap_set_option(NULL, option, invalue) without reading the configuration
// first: the path through which the reader sets the defaults (options.cpp).
int set_default_option(int option, const void *invalue) noexcept;

// For the tests only (a program linked with the static library): the path
// read as the system file instead of /etc/ldap/ldap.conf, so that a test
// never reads the machine's own; NULL for the usual one. Called before any
// other call of the library.
void set_ldaprc_system_file(const char *path) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_OPERATIONS_LDAPRC_H
