/* pathenv.h: path and environment utilities.
 *
 * Small helpers shared by the SSL layer and the plugin configuration:
 * deriving one file name from another, joining a directory with further
 * components, testing whether a directory is already an element of a
 * search-path list, extending such a list in the process environment, and
 * splitting a line into words. Strings are NUL-terminated bytes; a new string
 * that a routine returns comes from the C allocator and the caller releases it
 * with free. None of the routines keeps state or takes a lock; the ones that
 * read or change the environment are not synchronised with other threads
 * doing the same. */
#ifndef QORLDAP_PATHENV_H
#define QORLDAP_PATHENV_H

#include "lber.h" /* LDAP_API */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Path utilities ------------------------------------------------------- */

/* ldap_isspace returns 1 when ch is a tab, newline, carriage return or space,
 * else 0 (also for vertical tab and form feed). */
LDAP_API int ldap_isspace(int ch);

/* ldap_change_extension returns a new string: path cut at the last sep found
 * anywhere in it (a directory part included), then sep and ext; when sep does
 * not occur, path whole, sep and ext. With sep NUL it returns path directly
 * followed by ext. Returns NULL when path or ext is NULL or memory runs out. */
LDAP_API char *ldap_change_extension(const char *path, char sep, const char *ext);

/* ldap_strip_to_basename returns a pointer into path just after the last
 * slash (the directory separator given), the empty string at its end when path
 * ends in slash, or NULL when path is NULL or holds no slash (a NUL slash
 * never occurs in it). Allocates nothing. */
LDAP_API char *ldap_strip_to_basename(char *path, char slash);

/* ldap_construct_fullpath returns a new string: path, then "/" and each string
 * of the NULL-terminated array segment (which may be NULL), then "/" and
 * basename when basename is not NULL. Separators are neither removed nor
 * merged. Returns NULL when path is NULL or memory runs out. */
LDAP_API char *ldap_construct_fullpath(const char *path, char **segment, const char *basename);

/* ldap_normalize_path rewrites the string p in place: each byte becomes its
 * upper-case form (toupper) and each backslash a slash. A NULL p is left
 * alone. */
LDAP_API void ldap_normalize_path(char *p);

/* ldap_path_is_found returns 1 when element is one of the entries of list, a
 * string of entries separated by separator, compared without regard to letter
 * case and with backslash equal to slash; white space may follow an entry.
 * Returns 0 when it is not found or either string is NULL, and LDAP_NO_MEMORY
 * when no working copy can be made. */
LDAP_API int ldap_path_is_found(char separator, const char *list, const char *element);

/* ldap_file_exists returns 1 when path can be opened for reading (a readable
 * directory counts), else 0 (also for a NULL path). */
LDAP_API int ldap_file_exists(const char *path);

/* ldap_locate_config_file returns a new string "<dir>/ldap.conf" when the
 * environment variable QORLDAP_CONF holds a directory dir in which that file
 * can be opened for reading; NULL when the variable is unset, the file cannot
 * be opened or memory runs out. The caller releases the string with free. */
LDAP_API char *ldap_locate_config_file(void);

/* ---- Environment variables and argument splitting -------------------------- */

/* ldap_change_env_var adds the directory new_path to the search-path
 * variable env, whose entries are separated by separator: after the present
 * value when mode is 1, in front of it otherwise, and alone when the variable
 * is unset or empty. Nothing changes when new_path is already an entry (as
 * ldap_path_is_found decides). The new "name=value" block is handed to
 * putenv and so becomes part of the environment for the life of the process.
 * Returns LDAP_SUCCESS, LDAP_PARAM_ERROR when env or new_path is NULL, or
 * LDAP_NO_MEMORY with the environment unchanged. */
LDAP_API int ldap_change_env_var(int mode, const char *env, char separator, const char *new_path);

/* ldap_get_default_locpath returns a new copy of the default locale directory
 * "/usr/lib/nls/loc", or NULL when memory runs out. slash is not used. The
 * caller releases the string with free. */
LDAP_API char *ldap_get_default_locpath(char slash);

/* ldap_set_locpath puts the default locale directory in front of LOCPATH
 * unless it is already one of its entries. Returns the result of
 * ldap_change_env_var, or LDAP_LOCAL_ERROR when the directory string cannot
 * be made. */
LDAP_API int ldap_set_locpath(void);

/* ldap_convert_to_arg splits line into words, the runs of characters other
 * than space, tab and newline, and stores up to max of them, in order, in
 * argv[0] ... argv[*argc - 1], followed by a NULL entry; argv needs room for
 * max + 1 entries. Words beyond max are dropped.
 *
 * The words point into one private copy of the line, which starts at argv[0]:
 * when *argc is greater than 0 the caller releases the copy with
 * free(argv[0]) (once, for all words); when *argc is 0 nothing is left
 * allocated.
 *
 * Returns 0 (also for a line without words: *argc 0, argv[0] NULL), 1 for a
 * NULL line (*argc 0, argv[0] NULL), LDAP_NO_MEMORY (*argc 0, argv[0] NULL),
 * or LDAP_PARAM_ERROR when argc or argv is NULL. */
LDAP_API int ldap_convert_to_arg(const char *line, int max, int *argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* QORLDAP_PATHENV_H */
