#!/usr/bin/env bash
# Installs the Debian packages that building and testing the library need,
# when any of them is missing. Sourced by the other scripts. The directory
# server (slapd) is only used as a throwaway instance that the tests start on
# loopback with a configuration of their own, so its package is installed
# unconfigured and its system-wide service is never started.
# OpenSSL (libssl-dev) is linked by the SSL toolkit libvelk5ssl.so only; the
# openssl command makes the tests' certificates and key databases.
# ICU (libicu-dev) serves only the tests and benchmarks of the text converters,
# as an independent converter to compare with; locales holds the sources from
# which the translation tests make their locales with localedef.
# Debian's ldap-utils (ldapsearch) is the reference the search tests compare
# their results with.
# OpenLDAP's client library (libldap-dev) is a benchmark peer, loaded at run
# time to compare with, and a test peer: the coexistence tests link it (and
# libcurl, libcurl4-openssl-dev) into one process with this library.
# scdoc turns the manual pages' sources into pages, which the tests render
# with man (man-db, groff-base); the tool's tests drive its prompts from
# python3.
# Cyrus SASL (libsasl2-dev, its mechanisms in libsasl2-modules and
# libsasl2-modules-gssapi-mit) builds the shipped SASL plugin; MIT Kerberos
# (krb5-kdc, krb5-admin-server, krb5-user) gives the GSSAPI test a
# throwaway KDC on loopback, whose services are never started system-wide.
# dnsmasq (dnsmasq-base: the program without a system-wide service) serves
# the DNS SRV tests' records on loopback, inside a network namespace of the
# test's own.
# The network of test hosts (scripts/netlab.sh) makes namespaces and veth
# pairs with iproute2, partitions hosts with nftables (its rules only in the
# lab's namespaces) and delays their links with vde-switch and
# vde-wirefilter.
set -euo pipefail

QORLDAP_PACKAGES=(cmake g++ gcc ninja-build pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev slapd openssl libssl-dev libicu-dev locales libldap-dev ldap-utils libcurl4-openssl-dev scdoc man-db groff-base python3 libsasl2-dev libsasl2-modules libsasl2-modules-gssapi-mit krb5-kdc krb5-admin-server krb5-user dnsmasq-base iproute2 nftables vde-switch vde-wirefilter)

qorldap_install_deps() {
    local missing=()
    local p
    for p in "${QORLDAP_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    # No system-wide slapd database or service: the package's questions are
    # answered beforehand, and while installing, service starts are refused
    # unless the machine already has a policy of its own.
    echo "slapd slapd/no_configuration boolean true" | $sudo debconf-set-selections
    local policy=/usr/sbin/policy-rc.d added_policy=""
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
        $sudo chmod 755 "$policy"
        added_policy=1
    fi
    local rc=0
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
            -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}" </dev/null ||
        rc=$?
    [ -n "$added_policy" ] && $sudo rm -f "$policy"
    return $rc
}
