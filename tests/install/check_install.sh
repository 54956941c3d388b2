#!/usr/bin/env bash
# The installation in a fresh prefix, moved elsewhere once installed so that
# nothing can lean on the build tree or on the place it was installed to:
# what is installed (the internal header is not), every installed header
# compiles on its own; the installed qorldap tool speaks plain LDAP and ldaps
# to a throwaway slapd with no environment variable to help it; and a C
# application built with pkg-config and with the CMake package, linked with
# the shared and with the static library, binds and asks who it is over
# ldaps. The statically linked one has no directory of its own to find the
# SSL toolkit in: it is shown the toolkit with QORLDAP_VELK_LIBRARY, refuses
# a relative path there, and without it tries the installation's library
# directory compiled into the library.
#
# check_install.sh BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER LIBDIR HARNESS INSTALLED_TOOLKIT [SANITIZE]
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4 libdir=$5 harness=$6 installed_toolkit=$7 sanitize=${8:-}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# A library built with sanitizers needs their runtime in the application too.
san_flags=()
if [ -n "$sanitize" ]; then san_flags=(-fsanitize="$sanitize"); fi
# Nothing in the environment may help a program find the library or the toolkit.
clean=(env -u LD_LIBRARY_PATH -u LD_PRELOAD -u QORLDAP_VELK_LIBRARY -u LDAP_DEBUG -u LDAP_DEBUG_FILE)

rm -rf "$work"
mkdir -p "$work"
server=$work/slapd
mkdir "$server"
trap '"$harness" stop "$server" >/dev/null 2>&1 || true' EXIT

# ---- The installation ----------------------------------------------------------
out=$(cmake --install "$build" --prefix "$work/installed" 2>&1) || fail "cmake --install: $out"
mv "$work/installed" "$work/prefix"
prefix=$work/prefix
for f in bin/qorldap include/qorldap/ldap.h include/qorldap/lber.h include/qorldap/velkssl.h \
    "$libdir/libqorldap.so" "$libdir/libqorldap.a" "$libdir/libvelk5ssl.so" "$libdir/pkgconfig/qorldap.pc" \
    "$libdir/cmake/QorLdap/QorLdapConfig.cmake"; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
[ ! -e "$prefix/include/qorldap/ldap-int.h" ] || fail "the internal header ldap-int.h is installed"
for h in "$prefix"/include/qorldap/*.h; do
    out=$("$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/qorldap" \
        -x c "$h" 2>&1) || fail "installed header $(basename "$h") does not compile on its own: $out"
done
runpath=$(readelf -d "$prefix/bin/qorldap" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case "$runpath" in
    '$ORIGIN/'*) ;;
    *) fail "bin/qorldap's run path is '$runpath', not relative to itself" ;;
esac

# ---- The server ------------------------------------------------------------------
port=$("$harness" start "$server" --tls)
tls_port=$(cat "$server/ldaps-port")
pki=$server/pki
alice=uid=alice,ou=people,dc=example,dc=com
alice_pw=$server/credentials/alice.pw

# expect STATUS PATTERN COMMAND...: runs COMMAND, checks its exit status and
# that its output holds PATTERN.
expect() {
    local want=$1 pattern=$2 status
    shift 2
    set +e
    out=$("$@" 2>&1)
    status=$?
    set -e
    [ "$status" = "$want" ] || fail "$*: exit $status, expected $want; output: $out"
    grep -qF -- "$pattern" <<<"$out" || fail "$*: output lacks '$pattern': $out"
}

# ---- The installed tool -----------------------------------------------------------
tool=$prefix/bin/qorldap
expect 0 "whoami: " "${clean[@]}" "$tool" -H "ldap://127.0.0.1:$port" whoami
expect 0 "response value: dn:$alice" "${clean[@]}" "$tool" -H "ldaps://127.0.0.1:$tls_port" \
    --keydb "$pki/trust.kdb" --stash "$pki/trust.sth" -D "$alice" -y "$alice_pw" whoami
expect 0 "TLS cipher suite: " "${clean[@]}" "$tool" -H "ldaps://127.0.0.1:$tls_port" \
    --keydb "$pki/trust.kdb" --keydb-password-file "$pki/kdb.pw" whoami

# ---- Applications ---------------------------------------------------------------------
app_args=(127.0.0.1 "$tls_port" "$pki/trust.kdb" "$alice" "$alice_pw")
toolkit=$prefix/$libdir/libvelk5ssl.so

# not_linked_with_shared APP: the program does not need libqorldap.so.
not_linked_with_shared() {
    if readelf -d "$1" | grep -q 'NEEDED.*libqorldap'; then fail "$1 is linked with libqorldap.so"; fi
}
# run_static APP: a statically linked application finds the toolkit through
# QORLDAP_VELK_LIBRARY; a relative path there is refused (118:
# LDAP_SSL_LIBRARY_NOT_LOADED); without it the library tries the
# installation's library directory compiled into it (this prefix is not that
# one, so whether that load works depends on the machine).
run_static() {
    not_linked_with_shared "$1"
    expect 0 "who am I: dn:$alice" "${clean[@]}" QORLDAP_VELK_LIBRARY="$toolkit" "$1" "${app_args[@]}"
    expect 118 "ldap_ssl_client_init: 118" "${clean[@]}" QORLDAP_VELK_LIBRARY=libvelk5ssl.so "$1" "${app_args[@]}"
    set +e
    out=$("${clean[@]}" LDAP_DEBUG=0xffffffff "$1" "${app_args[@]}" 2>&1)
    set -e
    grep -qF "Loading Velk library: $installed_toolkit" <<<"$out" ||
        fail "$1 without QORLDAP_VELK_LIBRARY did not try $installed_toolkit: $out"
}

# pkg-config
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags qorldap)"
read -r -a libs <<<"$(pkg-config --libs qorldap)"
pc_libdir=$(pkg-config --variable=libdir qorldap)
out=$("$cc" -std=c99 -Wall -Wextra -Werror "${san_flags[@]}" "$source/consumer/app.c" "${cflags[@]}" "${libs[@]}" \
    -Wl,-rpath,"$pc_libdir" -o "$work/app_pkgconfig" 2>&1) || fail "pkg-config build: $out"
expect 0 "who am I: dn:$alice" "${clean[@]}" "$work/app_pkgconfig" "${app_args[@]}"
# Static: the archive in place of -lqorldap, with the private libraries.
static_libs=()
for w in $(pkg-config --static --libs qorldap); do
    [ "$w" = -lqorldap ] && w=$pc_libdir/libqorldap.a
    static_libs+=("$w")
done
out=$("$cc" -std=c99 -Wall -Wextra -Werror "${san_flags[@]}" "$source/consumer/app.c" "${cflags[@]}" \
    "${static_libs[@]}" -o "$work/app_pkgconfig_static" 2>&1) || fail "pkg-config static build: $out"
run_static "$work/app_pkgconfig_static"

# The CMake package
out=$(cmake -S "$source/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" "-DCMAKE_C_FLAGS=${san_flags[*]}" 2>&1) || fail "consumer configure: $out"
out=$(cmake --build "$work/consumer-build" 2>&1) || fail "consumer build: $out"
expect 0 "who am I: dn:$alice" "${clean[@]}" "$work/consumer-build/app" "${app_args[@]}"
run_static "$work/consumer-build/app_static"
echo "install: the tool and the applications work from a fresh, moved prefix"
