# A build without any optional test peer (cmake/TestPeers.cmake), all of
# them pretended missing: configure succeeds and reports each peer once,
# the library and a test program with cases that need slapd build, the
# tests that need a peer are registered as disabled, and the other cases of
# that program pass. Only the library and that program are built.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
#       -DBUILD_TYPE=... -DWERROR=ON|OFF -P check_optional_peers.cmake

cmake_minimum_required(VERSION 3.20)

set(peers libldap curl sasl krb5 scdoc slapd)
# Tests registered as disabled: a program or script of its own, then cases
# of exchange_test, which is built.
set(disabled
  slapd_test extop_slapd_test ldif_slapd_test tls_slapd_test search_slapd_test paged_search_slapd_test
  sasl_slapd_test tls_resume_test netlab_test install_and_consume qorldap_tool qorldap_ops
  coexist_qorldap_first coexist_qorldap_last coexist_system_ldap_preloaded man_pages
  ExchangeSlapdTest.SimpleBindAgainstDirectoryServer)
# Tests that stay and run.
set(enabled ExchangeTest.SimpleBindSendsExactRequestAndTakesResult coexist_unversioned_client exported_symbols)

set(failures "")
macro(fail)
  string(JOIN "" text ${ARGN})
  list(APPEND failures "${text}")
endmacro()
# Runs a step; stops the check when it fails.
function(step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 400)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
# The list goes in through an initial cache, where its semicolons stay.
file(WRITE ${WORK_DIR}/pretend.cmake "set(QORLDAP_PRETEND_MISSING \"${peers}\" CACHE STRING \"\")\n")
step(configure ${CMAKE_COMMAND} -C ${WORK_DIR}/pretend.cmake -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DQORLDAP_WERROR=${WERROR} -DQORLDAP_BUILD_EXAMPLES=OFF -DQORLDAP_BUILD_BENCH=OFF
  -DQORLDAP_REQUIRE_TEST_PEERS=OFF)
set(WORK_DIR ${WORK_DIR}/build)
# Semicolons would split the matches below into list items.
string(REPLACE ";" "," configure_output "${step_output}")
foreach(peer IN LISTS peers)
  string(REGEX MATCHALL "Test peer ${peer} [^\n]*" lines "${configure_output}")
  list(LENGTH lines n)
  if(NOT n EQUAL 1)
    fail("configure reported the missing peer ${peer} ${n} times, not once")
  elseif(NOT lines MATCHES "pretended missing.*left out: ")
    fail("configure's report of ${peer}: ${lines}")
  endif()
endforeach()
if(EXISTS ${WORK_DIR}/plugins/cyrus-sasl)
  fail("the Cyrus SASL plugin is configured without libsasl2")
endif()

include(ProcessorCount)
ProcessorCount(jobs)
if(jobs GREATER 4 OR jobs EQUAL 0)
  set(jobs 4)
endif()
step(build ${CMAKE_COMMAND} --build ${WORK_DIR} --parallel ${jobs} --target qorldap exchange_test
  coexist_unversioned_client)

# What ctest would run: disabled tests carry DISABLED; the programs that
# were not built are listed as <program>_NOT_BUILT, which is no concern here.
step(listing ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR} --show-only=json-v1)
set(json "${step_output}")
string(JSON count LENGTH "${json}" tests)
set(registered "")
set(disabled_found "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" tests ${i} name)
  list(APPEND registered ${name})
  string(JSON nprops ERROR_VARIABLE no_props LENGTH "${json}" tests ${i} properties)
  if(no_props)
    continue()
  endif()
  math(EXPR plast "${nprops} - 1")
  foreach(j RANGE ${plast})
    string(JSON pname GET "${json}" tests ${i} properties ${j} name)
    string(JSON pvalue GET "${json}" tests ${i} properties ${j} value)
    if(pname STREQUAL "DISABLED" AND pvalue)
      list(APPEND disabled_found ${name})
    endif()
  endforeach()
endforeach()
foreach(t IN LISTS disabled)
  if(NOT t IN_LIST disabled_found)
    fail("${t} is not registered as disabled")
  endif()
endforeach()
foreach(t IN LISTS enabled)
  if(NOT t IN_LIST registered)
    fail("${t} is not registered")
  elseif(t IN_LIST disabled_found)
    fail("${t} is disabled")
  endif()
endforeach()

# The cases of exchange_test that need no peer pass, and so does the other program built.
step(run ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR} -R "^Exchange|^coexist_unversioned_client$" --parallel ${jobs}
  --output-on-failure)
if(NOT step_output MATCHES "ExchangeSlapdTest.SimpleBindAgainstDirectoryServer[^\n]*Disabled")
  fail("ctest did not show ExchangeSlapdTest.SimpleBindAgainstDirectoryServer as disabled:\n${step_output}")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Without the optional test peers:\n  ${text}")
endif()
list(LENGTH disabled n)
message(STATUS "Without the optional test peers: configure and build succeed, ${n} tests disabled as expected")
