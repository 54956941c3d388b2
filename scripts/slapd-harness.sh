#!/usr/bin/env bash
# A throwaway directory server for the tests and the demo: slapd with a fresh
# configuration and database under a directory of the caller's, listening
# only on 127.0.0.1 at a free port. It never touches the system-wide
# configuration or port 389, and works as root and as any other user.
#
#   slapd-harness.sh start DIR [--port PORT] [TLS]
#                                       prepare DIR, start slapd, wait until it
#                                       accepts connections, write DIR/port and
#                                       DIR/pid (and DIR/ldaps-port with TLS),
#                                       print the port; the port is PORT or a
#                                       free one
#   slapd-harness.sh stop DIR [--remove]
#                                       terminate the server started in DIR and
#                                       wait for it; --remove also deletes DIR
#   slapd-harness.sh prepare DIR [TLS]  only write the configuration and the
#                                       seeded database under DIR
#   slapd-harness.sh run DIR PORT [TLSPORT]
#                                       become slapd in the foreground on a
#                                       prepared DIR (for callers that own the
#                                       process themselves, like the tests);
#                                       TLSPORT is the ldaps:// port of a DIR
#                                       prepared with TLS
#   slapd-harness.sh pki DIR            make the test certificates and key
#                                       databases under DIR (once)
#   slapd-harness.sh krb DIR PORT       make a throwaway Kerberos realm
#                                       QORLDAP.TEST under DIR for a KDC on
#                                       127.0.0.1:PORT: krb5.conf, kdc.conf,
#                                       its database, the service principal
#                                       ldap/127.0.0.1 in slapd.keytab and the
#                                       user alice in alice.keytab
#   slapd-harness.sh kdc DIR            become the KDC of a realm made by
#                                       "krb DIR" in the foreground
#   slapd-harness.sh kinit DIR          get alice's ticket from the running
#                                       KDC of DIR into DIR/ccache
#
# TLS options of start and prepare:
#   --tls                  offer StartTLS on the ldap:// port and listen for
#                          ldaps:// on a second one, with a test PKI made in
#                          DIR/pki
#   --pki PKIDIR           the same with a PKI made earlier by "pki PKIDIR"
#   --server-cert VARIANT  the server's certificate: good (the default: from
#                          the test CA, for 127.0.0.1 and localhost), other-ca,
#                          expired, wrong-host or self-signed
#   --require-tls          operations need TLS (security tls=1): without it they
#                          fail with confidentialityRequired (13)
#   --verify-client        demand a client certificate from the test CA
#   --tls12-only           TLS 1.2 only
#   --log-operations       log every connection, TLS session and operation to
#                          DIR/slapd.log (slapd -d stats)
#   --extra-ldif FILE      also load the entries of the LDIF file FILE (slapadd,
#                          after the seed), for tests that need many entries
#   --user-size-limit DN N searches by the user DN return at most N entries,
#                          while the pages of a paged search (RFC 2696) are not
#                          limited in total (slapd "limits" with size.prtotal
#                          unlimited); may be given more than once
#   --server-sort          server-side sorting (RFC 2891) with the sssvlv
#                          overlay, which also takes over paged results
#   --sasl                 SASL authentication: realm EXAMPLE.COM, SASL names
#                          uid=NAME[@REALM],...,cn=auth mapped to the user NAME
#                          of ou=people and the test client certificate's
#                          subject to bob (EXTERNAL; with TLS the server asks
#                          for a client certificate, without demanding one).
#                          slapd checks SASL passwords (PLAIN, SCRAM-*,
#                          DIGEST-MD5) against a clear-text userPassword, so
#                          this also adds the user carol with one
#   --sasl-cbinding TYPE   with --sasl: the channel binding slapd offers to
#                          the SASL mechanisms that bind (SCRAM-*-PLUS):
#                          tls-endpoint or tls-unique (slapd's sasl-cbinding;
#                          none by default)
#   --kerberos KRBDIR      with --sasl: GSSAPI with the realm made by
#                          "krb KRBDIR" (slapd's host name 127.0.0.1, its
#                          keytab KRBDIR/slapd.keytab)
#   --listen ADDR          listen on the IPv4 address ADDR instead of
#                          127.0.0.1 (a test host's address in a network
#                          namespace of scripts/netlab.sh; plain LDAP only)
#   --ldapi                also listen for ldapi:// on the Unix-domain socket
#                          DIR/ldapi (its absolute path, which must fit
#                          sun_path's 107 bytes, is left in DIR/ldapi-path);
#                          a client there is named by its user and group
#                          (SASL EXTERNAL: gidNumber=G+uidNumber=U,cn=peercred,
#                          cn=external,cn=auth)
#
# The database holds dc=example,dc=com, ou=people and the users alice and bob
# (tests/support/slapd_server.cpp knows the same names and passwords); their
# passwords are also left in DIR/credentials/*.pw, readable by the owner only.
#
# The PKI (all throwaway, for tests only): ca.pem (the test CA), other-ca.pem,
# the server certificates server-VARIANT.pem over the key leaf.key,
# client.pem/client.key (from the test CA), and PKCS#12 key databases with the
# password in kdb.pw: trust.kdb (the test CA only), client.kdb (the test CA and
# the client certificate labelled "qorldap-client"), each with its stash file
# (trust.sth, client.sth). Private keys, passwords and stash files are
# readable by the owner only.
set -euo pipefail

SLAPD=${SLAPD:-/usr/sbin/slapd}
SLAPADD=${SLAPADD:-/usr/sbin/slapadd}
SLAPPASSWD=${SLAPPASSWD:-/usr/sbin/slappasswd}
SCHEMA_DIR=/etc/ldap/schema
MODULE_DIR=/usr/lib/ldap

SUFFIX="dc=example,dc=com"
ROOT_DN="cn=admin,$SUFFIX"
PEOPLE_DN="ou=people,$SUFFIX"
# Test passwords, for this throwaway database only. They are never echoed.
ROOT_PW="admin-secret"
ALICE_PW="alice-secret"
BOB_PW="bob-secret"
KDB_PW="kdb-secret"
CLIENT_LABEL="qorldap-client"

die() {
    echo "slapd-harness: $*" >&2
    exit 1
}

require_slapd() {
    local tool
    for tool in "$SLAPD" "$SLAPADD" "$SLAPPASSWD"; do
        [ -x "$tool" ] || die "$tool not found: slapd is not installed (apt-get install slapd, or scripts/deps.sh)"
    done
    [ -f "$MODULE_DIR/back_mdb.so" ] || die "$MODULE_DIR/back_mdb.so not found: slapd is not installed completely"
}

hash_password() {
    # The clear text reaches slappasswd through a file, never through its
    # command line, where any user could read it.
    local file
    file=$(mktemp)
    printf '%s' "$1" >"$file"
    "$SLAPPASSWD" -h '{SSHA}' -T "$file"
    rm -f "$file"
}

# ---- The test PKI ------------------------------------------------------------

write_openssl_config() {
    cat >"$1/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $ENV::QORLDAP_SAN
subjectKeyIdentifier = hash
[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
[ca]
default_ca = test_ca
[test_ca]
database = $ENV::QORLDAP_CA_DB/index.txt
new_certs_dir = $ENV::QORLDAP_CA_DB
default_md = sha256
policy = any_name
unique_subject = no
rand_serial = yes
email_in_dn = no
copy_extensions = none
[any_name]
commonName = supplied
EOF
}

new_key() {
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
}

make_ca() {
    local pki=$1 name=$2 subject=$3
    new_key "$pki/$name.key"
    openssl req -config "$pki/openssl.cnf" -x509 -new -key "$pki/$name.key" -subj "/CN=$subject" \
        -days 3650 -extensions ca_ext -out "$pki/$name.pem"
    mkdir -p "$pki/$name.db"
    : >"$pki/$name.db/index.txt"
}

# sign_leaf PKI CA CSR OUT EXTENSIONS SAN [openssl ca date options]
sign_leaf() {
    local pki=$1 ca=$2 csr=$3 out=$4 ext=$5 san=$6
    shift 6
    QORLDAP_CA_DB="$pki/$ca.db" QORLDAP_SAN="$san" openssl ca -config "$pki/openssl.cnf" -batch -notext \
        -cert "$pki/$ca.pem" -keyfile "$pki/$ca.key" -in "$csr" -out "$out" -extensions "$ext" "$@" 2>/dev/null
}

cmd_pki() {
    local pki=$1
    [ -f "$pki/client.kdb" ] && return 0
    command -v openssl >/dev/null || die "openssl not found (apt-get install openssl, or scripts/deps.sh)"
    mkdir -p "$pki"
    (
        umask 077
        export QORLDAP_SAN=IP:127.0.0.1 QORLDAP_CA_DB="$pki/ca.db"
        write_openssl_config "$pki"
        make_ca "$pki" ca "qorldap test CA"
        make_ca "$pki" other-ca "qorldap other CA"
        # One key serves every server certificate.
        new_key "$pki/leaf.key"
        openssl req -config "$pki/openssl.cnf" -new -key "$pki/leaf.key" -subj /CN=localhost -out "$pki/localhost.csr"
        openssl req -config "$pki/openssl.cnf" -new -key "$pki/leaf.key" -subj /CN=wrong.example.com \
            -out "$pki/wrong-host.csr"
        local good_san="IP:127.0.0.1,DNS:localhost"
        sign_leaf "$pki" ca "$pki/localhost.csr" "$pki/server-good.pem" server_ext "$good_san" -days 3650
        sign_leaf "$pki" other-ca "$pki/localhost.csr" "$pki/server-other-ca.pem" server_ext "$good_san" -days 3650
        sign_leaf "$pki" ca "$pki/localhost.csr" "$pki/server-expired.pem" server_ext "$good_san" \
            -startdate 20200101000000Z -enddate 20200102000000Z
        sign_leaf "$pki" ca "$pki/wrong-host.csr" "$pki/server-wrong-host.pem" server_ext DNS:wrong.example.com -days 3650
        QORLDAP_SAN="$good_san" openssl req -config "$pki/openssl.cnf" -x509 -key "$pki/leaf.key" -subj /CN=localhost \
            -days 3650 -extensions server_ext -out "$pki/server-self-signed.pem"
        new_key "$pki/client.key"
        openssl req -config "$pki/openssl.cnf" -new -key "$pki/client.key" -subj "/CN=qorldap client" -out "$pki/client.csr"
        sign_leaf "$pki" ca "$pki/client.csr" "$pki/client.pem" client_ext "$good_san" -days 3650
        # Key databases: PKCS#12 files made with the stock tool, and their
        # stash files (the password alone, no line end).
        printf '%s' "$KDB_PW" >"$pki/kdb.pw"
        openssl pkcs12 -export -nokeys -in "$pki/ca.pem" -passout "file:$pki/kdb.pw" -out "$pki/trust.kdb"
        openssl pkcs12 -export -in "$pki/client.pem" -inkey "$pki/client.key" -name "$CLIENT_LABEL" \
            -certfile "$pki/ca.pem" -passout "file:$pki/kdb.pw" -out "$pki/client.kdb.tmp"
        printf '%s' "$KDB_PW" >"$pki/trust.sth"
        printf '%s' "$KDB_PW" >"$pki/client.sth"
        mv "$pki/client.kdb.tmp" "$pki/client.kdb"
    ) || die "making the test PKI in $pki failed"
}

# ---- The server ------------------------------------------------------------------

# TLS settings of prepare and start, from their options.
TLS=""
PKI=""
SERVER_CERT=good
REQUIRE_TLS=""
VERIFY_CLIENT=""
TLS12_ONLY=""
LOG_OPERATIONS=""
EXTRA_LDIF=""
USER_LIMITS=""
SERVER_SORT=""
SASL=""
CAROL_PW="carol-secret"
KERBEROS=""
LDAPI=""
SASL_CBINDING=""
LISTEN=""
KRB_REALM="QORLDAP.TEST"

parse_tls_options() {
    while [ $# -gt 0 ]; do
        case "$1" in
            --tls) TLS=1 ;;
            --pki) [ $# -ge 2 ] || usage; TLS=1; PKI=$2; shift ;;
            --server-cert)
                [ $# -ge 2 ] || usage
                case "$2" in good | other-ca | expired | wrong-host | self-signed) SERVER_CERT=$2 ;; *) usage ;; esac
                shift
                ;;
            --require-tls) REQUIRE_TLS=1 ;;
            --verify-client) VERIFY_CLIENT=1 ;;
            --tls12-only) TLS12_ONLY=1 ;;
            --log-operations) LOG_OPERATIONS=1 ;;
            --extra-ldif) [ $# -ge 2 ] || usage; EXTRA_LDIF=$2; shift ;;
            --user-size-limit)
                [ $# -ge 3 ] || usage
                case "$3" in '' | *[!0-9]*) usage ;; esac
                case "$2" in '' | *'"'* | *\\*) usage ;; esac
                USER_LIMITS="$USER_LIMITS
limits dn.exact=\"$2\" size.soft=$3 size.hard=$3 size.prtotal=unlimited"
                shift 2
                ;;
            --server-sort) SERVER_SORT=1 ;;
            --sasl) SASL=1 ;;
            --sasl-cbinding)
                [ $# -ge 2 ] || usage
                case "$2" in tls-endpoint | tls-unique) SASL_CBINDING=$2 ;; *) usage ;; esac
                shift
                ;;
            --kerberos) [ $# -ge 2 ] || usage; KERBEROS=$2; shift ;;
            --ldapi) LDAPI=1 ;;
            --listen)
                [ $# -ge 2 ] || usage
                [[ $2 =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || usage
                LISTEN=$2
                shift
                ;;
            *) usage ;;
        esac
        shift
    done
    if [ -z "$TLS" ] && [ -n "$REQUIRE_TLS$VERIFY_CLIENT$TLS12_ONLY" ]; then usage; fi
    if [ -z "$TLS" ] && [ "$SERVER_CERT" != good ]; then usage; fi
    if [ -z "$SASL" ] && [ -n "$SASL_CBINDING" ]; then usage; fi
    if [ -n "$LISTEN" ] && [ -n "$TLS$KERBEROS" ]; then usage; fi
    return 0
}

# The global TLS directives of slapd.conf (slapd here uses GnuTLS: the cipher
# suite setting is a GnuTLS priority string).
tls_config() {
    local pki=$1
    echo "TLSCACertificateFile $pki/ca.pem"
    echo "TLSCertificateFile $pki/server-$SERVER_CERT.pem"
    echo "TLSCertificateKeyFile $pki/leaf.key"
    if [ -n "$VERIFY_CLIENT" ]; then
        echo "TLSVerifyClient demand"
    elif [ -n "$SASL" ]; then
        echo "TLSVerifyClient try"
    else
        echo "TLSVerifyClient never"
    fi
    if [ -n "$TLS12_ONLY" ]; then
        echo "TLSProtocolMin 3.3"
        echo "TLSCipherSuite NORMAL:-VERS-ALL:+VERS-TLS1.2:+RSA"
    fi
    if [ -n "$REQUIRE_TLS" ]; then echo "security tls=1"; fi
    return 0
}

write_config() {
    local dir=$1 tls_lines="" sort_module="" sort_overlay=""
    if [ -n "$SERVER_SORT" ]; then
        [ -f "$MODULE_DIR/sssvlv.so" ] || die "$MODULE_DIR/sssvlv.so not found: slapd is not installed completely"
        sort_module="moduleload sssvlv"
        sort_overlay="overlay sssvlv"
    fi
    if [ -n "$TLS" ]; then
        [ -n "$PKI" ] || PKI=$dir/pki
        cmd_pki "$PKI"
        PKI=$(cd "$PKI" && pwd)
        tls_lines=$(tls_config "$PKI")
        echo "$PKI" >"$dir/tls"
    fi
    cat >"$dir/slapd.conf" <<EOF
include $SCHEMA_DIR/core.schema
include $SCHEMA_DIR/cosine.schema
include $SCHEMA_DIR/inetorgperson.schema

modulepath $MODULE_DIR
moduleload back_mdb
$sort_module

$tls_lines
$(sasl_config)

database mdb
maxsize 268435456
suffix "$SUFFIX"
rootdn "$ROOT_DN"
rootpw $(hash_password "$ROOT_PW")
directory $dir/db
$USER_LIMITS
$sort_overlay

access to attrs=userPassword
    by self write
    by anonymous auth
    by * none
access to *
    by * read
EOF
}

# The SASL directives of slapd.conf (--sasl).
sasl_config() {
    [ -n "$SASL" ] || return 0
    echo "sasl-realm EXAMPLE.COM"
    if [ -n "$SASL_CBINDING" ]; then echo "sasl-cbinding $SASL_CBINDING"; fi
    echo 'authz-regexp "^uid=([^,@]+)(@[^,]*)?(,cn=[^,]+)?,cn=[^,]+,cn=auth$" "uid=$1,'"$PEOPLE_DN"'"'
    echo 'authz-regexp "^cn=qorldap client$" "uid=bob,'"$PEOPLE_DN"'"'
    if [ -n "$KERBEROS" ]; then echo "sasl-host 127.0.0.1"; fi
}

# The SASL user carol, whose password slapd keeps in clear text (--sasl).
sasl_seed() {
    [ -n "$SASL" ] || return 0
    printf '\ndn: uid=carol,%s\nobjectClass: inetOrgPerson\nuid: carol\ncn: Carol Example\nsn: Example\nuserPassword: %s\n' \
        "$PEOPLE_DN" "$CAROL_PW"
}

write_seed() {
    local dir=$1
    cat >"$dir/seed.ldif" <<EOF
dn: $SUFFIX
objectClass: dcObject
objectClass: organization
dc: example
o: Example

dn: $PEOPLE_DN
objectClass: organizationalUnit
ou: people

dn: uid=alice,$PEOPLE_DN
objectClass: inetOrgPerson
uid: alice
cn: Alice Example
sn: Example
mail: alice@example.com
userPassword: $(hash_password "$ALICE_PW")

dn: uid=bob,$PEOPLE_DN
objectClass: inetOrgPerson
uid: bob
cn: Bob Example
sn: Example
mail: bob@example.com
userPassword: $(hash_password "$BOB_PW")
$(sasl_seed)
EOF
}

cmd_prepare() {
    local dir=$1
    shift
    parse_tls_options "$@"
    require_slapd
    [ -d "$dir" ] || die "$dir is not a directory"
    [ -e "$dir/slapd.conf" ] && die "$dir already holds a configuration"
    mkdir -m 700 "$dir/db"
    write_config "$dir"
    if [ -n "$LOG_OPERATIONS" ]; then echo stats >"$dir/debug-level"; fi
    if [ -n "$KERBEROS" ]; then (cd "$KERBEROS" && pwd) >"$dir/kerberos"; fi
    if [ -n "$LISTEN" ]; then echo "$LISTEN" >"$dir/listen"; fi
    if [ -n "$LDAPI" ]; then
        local socket
        socket="$(cd "$dir" && pwd)/ldapi"
        [ "${#socket}" -lt 108 ] || die "the socket path $socket is too long for sun_path (107 bytes)"
        echo "$socket" >"$dir/ldapi-path"
    fi
    write_seed "$dir"
    "$SLAPADD" -q -f "$dir/slapd.conf" -l "$dir/seed.ldif" >"$dir/slapadd.log" 2>&1 ||
        die "slapadd failed, see $dir/slapadd.log"
    if [ -n "$EXTRA_LDIF" ]; then
        "$SLAPADD" -q -f "$dir/slapd.conf" -l "$EXTRA_LDIF" >>"$dir/slapadd.log" 2>&1 ||
            die "slapadd of $EXTRA_LDIF failed, see $dir/slapadd.log"
    fi
    write_credentials "$dir"
}

# The users' passwords, one file each (DIR/credentials/alice.pw, ...),
# readable only by the owner, for clients that take a password file.
write_credentials() {
    local dir=$1
    (
        umask 077
        mkdir -p "$dir/credentials"
        printf '%s' "$ALICE_PW" >"$dir/credentials/alice.pw"
        printf '%s' "$BOB_PW" >"$dir/credentials/bob.pw"
        printf '%s' "$ROOT_PW" >"$dir/credentials/admin.pw"
        if [ -n "$SASL" ]; then printf '%s' "$CAROL_PW" >"$dir/credentials/carol.pw"; fi
    )
}

# The address the server of DIR listens on.
listen_address() {
    if [ -f "$1/listen" ]; then cat "$1/listen"; else echo 127.0.0.1; fi
}

cmd_run() {
    local dir=$1 port=$2 tls_port=${3:-} urls level=none
    urls="ldap://$(listen_address "$dir"):$port/"
    [ -f "$dir/debug-level" ] && level=$(cat "$dir/debug-level")
    if [ -f "$dir/tls" ]; then
        [ -n "$tls_port" ] || die "$dir is prepared with TLS: give the ldaps:// port too"
        urls="$urls ldaps://127.0.0.1:$tls_port/"
    fi
    if [ -f "$dir/ldapi-path" ]; then
        local socket i c encoded="" LC_ALL=C
        socket=$(cat "$dir/ldapi-path")
        for ((i = 0; i < ${#socket}; i++)); do
            c=${socket:i:1}
            case "$c" in [A-Za-z0-9._~-]) encoded+=$c ;; *) encoded+=$(printf '%%%02X' "'$c") ;; esac
        done
        urls="$urls ldapi://$encoded/"
    fi
    if [ -f "$dir/kerberos" ]; then
        local krb
        krb=$(cat "$dir/kerberos")
        export KRB5_CONFIG="$krb/krb5.conf" KRB5_KTNAME="FILE:$krb/slapd.keytab"
    fi
    # Any -d keeps slapd in the foreground, so that whoever started it owns
    # it; level "none" logs only what slapd always reports, such as a port
    # that cannot be had.
    exec "$SLAPD" -d "$level" -f "$dir/slapd.conf" -h "$urls" </dev/null >>"$dir/slapd.log" 2>&1
}

# True when something accepts connections at port of ADDRESS.
ADDRESS=127.0.0.1
port_in_use() {
    (exec 3<>"/dev/tcp/$ADDRESS/$1") 2>/dev/null
}

# Waits until slapd accepts connections on port; fails when it exits first.
wait_ready() {
    local pid=$1 port=$2 i
    for ((i = 0; i < 1000; i++)); do
        kill -0 "$pid" 2>/dev/null || return 1
        port_in_use "$port" && return 0
        sleep 0.01
    done
    return 1
}

cmd_start() {
    local dir=$1 port tls_port="" pid attempt fixed_port=""
    shift
    if [ "${1:-}" = --port ]; then
        [[ $# -ge 2 && $2 =~ ^[0-9]+$ ]] || usage
        fixed_port=$2
        shift 2
    fi
    [ -e "$dir/pid" ] && die "$dir already has a running server (stop it first)"
    [ -e "$dir/slapd.conf" ] || cmd_prepare "$dir" "$@"
    ADDRESS=$(listen_address "$dir")
    for ((attempt = 0; attempt < 20; attempt++)); do
        port=${fixed_port:-$((20000 + RANDOM % 40000))}
        port_in_use "$port" && { [ -z "$fixed_port" ] || die "port $port of $ADDRESS is taken"; continue; }
        if [ -f "$dir/tls" ]; then
            tls_port=$((20000 + RANDOM % 40000))
            [ "$tls_port" = "$port" ] && continue
            port_in_use "$tls_port" && continue
        fi
        # Without job control a background command ignores the terminal's
        # interrupts, so the server outlives this script until stopped.
        "$BASH" "${BASH_SOURCE[0]}" run "$dir" "$port" $tls_port &
        pid=$!
        if wait_ready "$pid" "$port" && { [ -z "$tls_port" ] || wait_ready "$pid" "$tls_port"; }; then
            echo "$port" >"$dir/port"
            [ -n "$tls_port" ] && echo "$tls_port" >"$dir/ldaps-port"
            echo "$pid" >"$dir/pid"
            echo "$port"
            return 0
        fi
        # Lost the port to someone else, or slapd refused to start.
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    die "slapd did not start, see $dir/slapd.log"
}

# True while pid runs. A server that has exited but that its new parent has
# not reaped yet (the harness that started it is gone) counts as stopped.
alive() {
    local state
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

cmd_stop() {
    local dir=$1 remove=${2:-} pid i
    if [ -f "$dir/pid" ]; then
        pid=$(cat "$dir/pid")
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = slapd ]; then
            kill -TERM "$pid" 2>/dev/null || true
            for ((i = 0; i < 500; i++)); do
                alive "$pid" || break
                sleep 0.01
            done
            alive "$pid" && kill -KILL "$pid" 2>/dev/null
        fi
        rm -f "$dir/pid" "$dir/port" "$dir/ldaps-port"
    fi
    if [ "$remove" = --remove ]; then
        rm -rf -- "$dir"
    fi
}

# ---- The throwaway Kerberos realm ----------------------------------------------

cmd_krb() {
    local dir=$1 port=$2 tool
    case "$port" in '' | *[!0-9]*) usage ;; esac
    for tool in kdb5_util kadmin.local krb5kdc kinit; do
        command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
            die "$tool not found (apt-get install krb5-kdc krb5-admin-server krb5-user, or scripts/deps.sh)"
    done
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    (
        umask 077
        cat >"$dir/krb5.conf" <<EOF
[libdefaults]
    default_realm = $KRB_REALM
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
    dns_canonicalize_hostname = false
    udp_preference_limit = 1
[realms]
    $KRB_REALM = {
        kdc = 127.0.0.1:$port
    }
[domain_realm]
    127.0.0.1 = $KRB_REALM
EOF
        cat >"$dir/kdc.conf" <<EOF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$port
    kdc_tcp_listen = 127.0.0.1:$port
[realms]
    $KRB_REALM = {
        database_name = $dir/principal
        key_stash_file = $dir/stash
        acl_file = $dir/kadm5.acl
        kdc_listen = 127.0.0.1:$port
        kdc_tcp_listen = 127.0.0.1:$port
    }
[logging]
    kdc = FILE:$dir/kdc.log
EOF
        : >"$dir/kadm5.acl"
        export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
        # A random master key: the database lives as long as the directory.
        PATH=$PATH:/usr/sbin kdb5_util create -s -r "$KRB_REALM" -P "$(head -c 24 /dev/urandom | base64)" \
            >"$dir/krb.log" 2>&1
        local q
        for q in "addprinc -randkey ldap/127.0.0.1" "ktadd -k $dir/slapd.keytab ldap/127.0.0.1" \
            "addprinc -randkey alice" "ktadd -k $dir/alice.keytab alice"; do
            PATH=$PATH:/usr/sbin kadmin.local -r "$KRB_REALM" -q "$q" >>"$dir/krb.log" 2>&1
        done
    ) || die "making the Kerberos realm in $dir failed, see $dir/krb.log"
}

cmd_kdc() {
    local dir=$1
    export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
    exec /usr/sbin/krb5kdc -n </dev/null >>"$dir/kdc.out" 2>&1
}

cmd_kinit() {
    local dir=$1
    KRB5_CONFIG="$dir/krb5.conf" KRB5CCNAME="FILE:$dir/ccache" kinit -k -t "$dir/alice.keytab" alice
}

usage() {
    sed -n '/^#   slapd-harness/,/^#$/p' "${BASH_SOURCE[0]}" >&2
    exit 2
}

case "${1:-}" in
    start) [ $# -ge 2 ] || usage; shift; cmd_start "$@" ;;
    stop) [[ $# -ge 2 && $# -le 3 ]] || usage; cmd_stop "$2" "${3:-}" ;;
    prepare) [ $# -ge 2 ] || usage; shift; cmd_prepare "$@" ;;
    run) [[ $# -ge 3 && $# -le 4 ]] || usage; cmd_run "$2" "$3" "${4:-}" ;;
    pki) [ $# -eq 2 ] || usage; cmd_pki "$2" ;;
    krb) [ $# -eq 3 ] || usage; cmd_krb "$2" "$3" ;;
    kdc) [ $# -eq 2 ] || usage; cmd_kdc "$2" ;;
    kinit) [ $# -eq 2 ] || usage; cmd_kinit "$2" ;;
    *) usage ;;
esac
