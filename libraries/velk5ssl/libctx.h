// libctx.h: the OpenSSL library context that the toolkit's TLS contexts
// work in.
//
// A TLS client decodes every certificate that a server sends into the
// library context of its TLS context, and OpenSSL 3.0 decodes each
// certificate's public key by first gathering, from every provider of that
// context, every key manager and every decoder that could take part, matched
// name by name under locks; gathering the key managers walks every algorithm
// of every kind that the context has fetched, most of them ciphers. That is
// most of a client's own work in a full handshake: 100-200 microseconds a
// certificate, against a few tens for the signatures and the key exchange.
// The toolkit's TLS contexts therefore work in a library context of their
// own, whose one provider ("velk5ssl") hands out the default provider's
// algorithms, but of its decoders only those that a handshake runs (a
// SubjectPublicKeyInfo of the key types that sign in TLS: RSA, RSA-PSS, EC,
// Ed25519, Ed448, DSA), and of its ciphers only those of TLS suites. The
// algorithms are the default provider's own, run in a second library
// context that holds nothing else; neither context reads a configuration
// file.
//
// That context is used only where OpenSSL runs as configured out of the box:
// the default library context running the default provider alone, without
// FIPS properties. A process whose configuration loads other providers or
// asks for FIPS gets its TLS contexts in the default library context, as it
// configured it.
//
// Both contexts live as long as the process (the toolkit is linked so that
// it is never unloaded, since OpenSSL keeps pointers to its provider's
// functions).
#ifndef QORLDAP_VELK5SSL_LIBCTX_H
#define QORLDAP_VELK5SSL_LIBCTX_H

#include <openssl/types.h>

namespace velk {

// OpenSSL fills its tables of algorithms (and of their names) for a library
// context the first time each kind is fetched in it, and never again: an
// allocation that fails while it does leaves an algorithm out for the life
// of the process, unreported. This fetches every kind in ctx (nullptr: the
// default context), where such a failure is seen (errqueue.h).
void fill_algorithm_tables(OSSL_LIB_CTX *ctx) noexcept;

// Builds the TLS library context, once per process; later calls return what
// the first found. Called after OpenSSL's own initialisation, under the
// caller's watch_memory: false when an allocation failed while it was built
// (the toolkit then refuses to work, as for OpenSSL's own tables). Any other
// failure leaves the default library context in use and returns true.
bool prepare_tls_library_context() noexcept;

// The library context for the toolkit's TLS contexts: the toolkit's own, or
// nullptr (OpenSSL's default) when the process is configured otherwise or
// it could not be built. Valid after prepare_tls_library_context.
OSSL_LIB_CTX *tls_library_context() noexcept;

}  // namespace velk

#endif  // QORLDAP_VELK5SSL_LIBCTX_H
