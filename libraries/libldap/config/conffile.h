// conffile.h: where the configuration file is looked for, shared by
// pathenv.cpp (ldap_locate_config_file, the directory of QORLDAP_CONF) and
// plugconf.cpp (ldap_locate_conf_file, that directory, then /etc, then
// /usr/ldap).
#ifndef QORLDAP_LIBLDAP_CONFFILE_H
#define QORLDAP_LIBLDAP_CONFFILE_H

namespace qorldap {

inline constexpr char kConfFileName[] = "ldap.conf";

// The environment variable that names the directory searched first.
inline constexpr char kConfDirVariable[] = "QORLDAP_CONF";

// One step of a search: a new string "<dir>/ldap.conf" (the caller frees it)
// when that file can be opened, else NULL. *failed is set when dir is given
// but the path could not be built (no memory), which ends a search; a NULL
// dir gives NULL with *failed untouched.
char *conf_file_in(const char *dir, bool *failed) noexcept;

}  // namespace qorldap

#endif  // QORLDAP_LIBLDAP_CONFFILE_H
