// sessions.h: the TLS sessions that the secure sockets of one environment
// may resume.
//
// A SessionCache belongs to one environment and is shared by the secure
// sockets opened in it, which keep it as long as they live (a TLS 1.3 ticket
// can arrive after the environment is closed), so it is reference counted.
// Sessions are filed under a key that the secure socket makes from what
// makes a session safe to offer again: the server's name as the caller gave
// it, the address and port the descriptor is connected to, the client
// certificate's label and the cipher restriction (the verification settings
// are the environment's, the same for all its sockets). The cache holds at
// most a fixed number of sessions, each for at most the environment's
// session timeout: when it is full the oldest session goes. A TLS 1.2
// session (session id or ticket) stays for every later connection under its
// key, one per key; a TLS 1.3 ticket is handed out once, and a server keeps
// at most kTicketsPerKey of them. Every call may come from any thread.
//
// OpenSSL checks nothing of the server's certificate in a resumed
// handshake, not even its name: the key holds the server's name, and a
// session is offered only after session_names_host has checked it again.
#ifndef QORLDAP_VELK5SSL_SESSIONS_H
#define QORLDAP_VELK5SSL_SESSIONS_H

#include <openssl/ssl.h>

#include <cstddef>

namespace velk {

// Sessions an environment keeps unless told otherwise (VELK_SESSION_CACHE_SIZE),
// and the most it may be told.
constexpr int kDefaultSessionCacheSize = 128;
constexpr int kMaxSessionCacheSize = 4096;
// TLS 1.3 tickets kept for one key.
constexpr int kTicketsPerKey = 4;

struct SessionCache;

// A cache of at most capacity sessions, each kept for at most timeout
// seconds; nullptr when memory runs out. One reference, the caller's.
SessionCache *new_session_cache(int capacity, int timeout) noexcept;
SessionCache *hold_session_cache(SessionCache *cache) noexcept;
void release_session_cache(SessionCache *cache) noexcept;

// A session filed under the n bytes of key that may be resumed now, with a
// reference that the caller owns, or nullptr. A TLS 1.3 ticket leaves the
// cache as it is handed out.
SSL_SESSION *find_session(SessionCache *cache, const char *key, size_t n) noexcept;

// Files session (whose reference the cache takes over, also when it drops
// it) under the n bytes of key.
void keep_session(SessionCache *cache, const char *key, size_t n, SSL_SESSION *session) noexcept;

// Drops every session filed under the n bytes of key.
void forget_sessions(SessionCache *cache, const char *key, size_t n) noexcept;

// The key of the sessions of a connection over the descriptor fd: the
// address and port fd is connected to (nothing for another kind of
// socket) and the count texts of parts (the server's name, the client
// certificate's label, the cipher restriction; nullptr for none), each ended
// by a NUL. Returns the malloc'ed key with its length in *n, or nullptr
// when memory runs out.
char *session_key(int fd, const char *const *parts, size_t count, size_t *n) noexcept;

// True when the certificate that the server showed in session names host
// (a host name, or an address, v6 with or without brackets) as a full
// handshake checks it: among its subject alternative names, a wildcard only
// as a whole left-most label. Any certificate will do for no host (nullptr
// or empty), none for a session without one.
bool session_names_host(const SSL_SESSION *session, const char *host) noexcept;

}  // namespace velk

#endif  // QORLDAP_VELK5SSL_SESSIONS_H
