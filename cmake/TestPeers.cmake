# The optional test peers: software that some tests talk to or compare
# with, and that the library itself never needs. Each is looked for here,
# once. Without a peer, the tests that need it are left out: a test program
# or script of its own is not built and is registered as a disabled test of
# the same name; a case of a test program is named DISABLED_<case>
# (tests/support/test_peers.h), which ctest also shows as disabled. The end
# of the configuration reports each missing peer in one line, with its
# Debian packages and what it left out (qorldap_report_test_peers).
#
#   libldap  OpenLDAP's client library (libldap-dev)
#   curl     libcurl, which reads ldap:// URLs through it (libcurl4-openssl-dev)
#   sasl     Cyrus SASL with its PLAIN and SCRAM mechanisms (libsasl2-dev,
#            libsasl2-modules); without libsasl2 the Cyrus SASL plugin is
#            not built either
#   krb5     MIT Kerberos' KDC and tools, for a throwaway realm, and Cyrus
#            SASL's GSSAPI mechanism (krb5-kdc, krb5-admin-server,
#            krb5-user, libsasl2-modules-gssapi-mit)
#   scdoc    scdoc, and man to render its pages (scdoc, man-db); without
#            scdoc the manual pages are not built either
#   slapd    the directory server and the reference tools of ldap-utils
#            (slapd, ldap-utils)
#
# QORLDAP_PRETEND_MISSING lists peers to configure as if they were absent,
# e.g. -DQORLDAP_PRETEND_MISSING="slapd;curl" (tests/check_optional_peers.cmake
# builds so with all of them). With QORLDAP_REQUIRE_TEST_PEERS a missing
# peer is a configure error instead, and what the tests find missing at run
# time fails them instead of skipping them (scripts/test.sh builds so).

set(QORLDAP_TEST_PEERS libldap curl sasl krb5 scdoc slapd)
set(QORLDAP_PRETEND_MISSING "" CACHE STRING
  "Optional test peers to configure as if absent (a list of: ${QORLDAP_TEST_PEERS})")
option(QORLDAP_REQUIRE_TEST_PEERS "A missing optional test peer is a configure error" OFF)
foreach(peer IN LISTS QORLDAP_PRETEND_MISSING)
  if(NOT peer IN_LIST QORLDAP_TEST_PEERS)
    message(FATAL_ERROR "QORLDAP_PRETEND_MISSING: \"${peer}\" is none of the test peers (${QORLDAP_TEST_PEERS})")
  endif()
endforeach()

# qorldap_test_peer(<peer> <found> <packages> <description>): records
# whether the peer is there (QORLDAP_PEER_<peer>), unless pretended missing.
function(qorldap_test_peer peer found packages description)
  set(QORLDAP_PEER_${peer}_PACKAGES "${packages}" PARENT_SCOPE)
  set(QORLDAP_PEER_${peer}_DESCRIPTION "${description}" PARENT_SCOPE)
  if(peer IN_LIST QORLDAP_PRETEND_MISSING)
    set(found FALSE)
    set(why "pretended missing (QORLDAP_PRETEND_MISSING)")
  else()
    set(why "not found")
  endif()
  if(found)
    set(QORLDAP_PEER_${peer} TRUE PARENT_SCOPE)
    return()
  endif()
  set(QORLDAP_PEER_${peer} FALSE PARENT_SCOPE)
  set(QORLDAP_PEER_${peer}_WHY "${why}" PARENT_SCOPE)
  if(QORLDAP_BUILD_TESTS AND QORLDAP_REQUIRE_TEST_PEERS)
    message(SEND_ERROR "Test peer ${peer}, ${description}, ${why}: install the Debian packages ${packages}"
      " (scripts/deps.sh does), or configure without QORLDAP_REQUIRE_TEST_PEERS")
  endif()
endfunction()

find_package(PkgConfig QUIET)
set(QORLDAP_SASL_MODULE_DIRS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/sasl2 /usr/lib64/sasl2 /usr/lib/sasl2)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(QORLDAP_SYSTEM_LDAP QUIET IMPORTED_TARGET ldap lber)
  pkg_check_modules(QORLDAP_CURL QUIET libcurl)
  pkg_check_modules(QORLDAP_SASL2 QUIET IMPORTED_TARGET libsasl2)
  if(QORLDAP_SASL2_FOUND)
    pkg_get_variable(sasl_libdir libsasl2 libdir)
    list(PREPEND QORLDAP_SASL_MODULE_DIRS ${sasl_libdir}/sasl2)
  endif()
endif()

qorldap_test_peer(libldap "${QORLDAP_SYSTEM_LDAP_FOUND}" libldap-dev "OpenLDAP's client library")
qorldap_test_peer(curl "${QORLDAP_CURL_FOUND}" libcurl4-openssl-dev "libcurl")

# The Cyrus SASL plugin needs libsasl2 only; its tests also need the
# mechanisms that the client and slapd load.
set(QORLDAP_HAVE_SASL2 "${QORLDAP_SASL2_FOUND}")
if("sasl" IN_LIST QORLDAP_PRETEND_MISSING)
  set(QORLDAP_HAVE_SASL2 FALSE)
endif()
find_file(QORLDAP_SASL_PLAIN NAMES libplain.so libplain.so.2 PATHS ${QORLDAP_SASL_MODULE_DIRS} NO_DEFAULT_PATH)
find_file(QORLDAP_SASL_SCRAM NAMES libscram.so libscram.so.2 PATHS ${QORLDAP_SASL_MODULE_DIRS} NO_DEFAULT_PATH)
set(found FALSE)
if(QORLDAP_SASL2_FOUND AND QORLDAP_SASL_PLAIN AND QORLDAP_SASL_SCRAM)
  set(found TRUE)
endif()
qorldap_test_peer(sasl ${found} "libsasl2-dev, libsasl2-modules" "Cyrus SASL with its PLAIN and SCRAM mechanisms")

# What the harness's "krb", "kdc" and "kinit" steps run (scripts/slapd-harness.sh,
# tests/support/kdc_server.cpp).
find_file(QORLDAP_SASL_GSSAPI NAMES libgssapiv2.so libgssapiv2.so.2 PATHS ${QORLDAP_SASL_MODULE_DIRS}
  NO_DEFAULT_PATH)
find_program(QORLDAP_KDB5_UTIL kdb5_util PATHS /usr/sbin)
find_program(QORLDAP_KADMIN_LOCAL kadmin.local PATHS /usr/sbin)
find_program(QORLDAP_KINIT kinit)
set(found FALSE)
if(EXISTS /usr/sbin/krb5kdc AND QORLDAP_KDB5_UTIL AND QORLDAP_KADMIN_LOCAL AND QORLDAP_KINIT AND QORLDAP_SASL_GSSAPI)
  set(found TRUE)
endif()
qorldap_test_peer(krb5 ${found} "krb5-kdc, krb5-admin-server, krb5-user, libsasl2-modules-gssapi-mit"
  "MIT Kerberos with Cyrus SASL's GSSAPI mechanism")

find_program(SCDOC_EXECUTABLE scdoc)
find_program(QORLDAP_MAN man)
set(QORLDAP_HAVE_SCDOC FALSE)
if(SCDOC_EXECUTABLE AND NOT "scdoc" IN_LIST QORLDAP_PRETEND_MISSING)
  set(QORLDAP_HAVE_SCDOC TRUE)
endif()
set(found FALSE)
if(SCDOC_EXECUTABLE AND QORLDAP_MAN)
  set(found TRUE)
endif()
qorldap_test_peer(scdoc ${found} "scdoc, man-db" "scdoc and man")

# What the harness runs (scripts/slapd-harness.sh), and the reference tools.
find_program(QORLDAP_LDAPSEARCH ldapsearch)
find_program(QORLDAP_LDAPMODIFY ldapmodify)
set(found FALSE)
if(EXISTS /usr/sbin/slapd AND EXISTS /usr/sbin/slapadd AND EXISTS /usr/sbin/slappasswd
   AND EXISTS /usr/lib/ldap/back_mdb.so AND QORLDAP_LDAPSEARCH AND QORLDAP_LDAPMODIFY)
  set(found TRUE)
endif()
qorldap_test_peer(slapd ${found} "slapd, ldap-utils" "the directory server slapd and ldap-utils")
unset(found)

# qorldap_missing_peers(<var> <peer>...): those of the peers that are missing.
function(qorldap_missing_peers var)
  set(missing "")
  foreach(peer IN LISTS ARGN)
    if(NOT peer IN_LIST QORLDAP_TEST_PEERS)
      message(FATAL_ERROR "${peer} is none of the test peers (${QORLDAP_TEST_PEERS})")
    endif()
    if(NOT QORLDAP_PEER_${peer})
      list(APPEND missing ${peer})
    endif()
  endforeach()
  set(${var} ${missing} PARENT_SCOPE)
endfunction()

# qorldap_left_out(<what> <peer>...): notes for the report that <what> (a
# test's name, or some words) is left out for want of whichever of the
# peers is missing.
function(qorldap_left_out what)
  qorldap_missing_peers(missing ${ARGN})
  foreach(peer IN LISTS missing)
    set_property(GLOBAL APPEND PROPERTY QORLDAP_LEFT_OUT_${peer} "${what}")
  endforeach()
endfunction()

# qorldap_peer_test(NAME <name> PEERS <peer>... COMMAND <command>...):
# add_test, or, when one of the peers is missing, the same name registered
# as disabled (the command is never run) and noted for the report.
function(qorldap_peer_test)
  cmake_parse_arguments(T "" "NAME" "PEERS;COMMAND" ${ARGN})
  qorldap_missing_peers(missing ${T_PEERS})
  if(missing)
    add_test(NAME ${T_NAME} COMMAND ${CMAKE_COMMAND} -E false)
    set_tests_properties(${T_NAME} PROPERTIES DISABLED TRUE)
    qorldap_left_out(${T_NAME} ${missing})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  endif()
endfunction()

# One line for each missing peer that left something out (where a missing
# peer is an error, that error has said it).
function(qorldap_report_test_peers)
  if(QORLDAP_BUILD_TESTS AND QORLDAP_REQUIRE_TEST_PEERS)
    return()
  endif()
  foreach(peer IN LISTS QORLDAP_TEST_PEERS)
    if(QORLDAP_PEER_${peer})
      continue()
    endif()
    get_property(left_out GLOBAL PROPERTY QORLDAP_LEFT_OUT_${peer})
    if(peer STREQUAL "sasl" AND NOT QORLDAP_HAVE_SASL2)
      list(PREPEND left_out "the Cyrus SASL plugin")
    elseif(peer STREQUAL "scdoc" AND NOT QORLDAP_HAVE_SCDOC AND QORLDAP_BUILD_MANPAGES)
      list(PREPEND left_out "the manual pages")
    endif()
    if(NOT left_out)
      continue()
    endif()
    list(JOIN left_out ", " left_out)
    message(STATUS "Test peer ${peer} (${QORLDAP_PEER_${peer}_DESCRIPTION}; Debian: "
      "${QORLDAP_PEER_${peer}_PACKAGES}) ${QORLDAP_PEER_${peer}_WHY}; left out: ${left_out}")
  endforeach()
endfunction()
