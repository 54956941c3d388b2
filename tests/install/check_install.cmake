# Installs the built library into a scratch prefix and builds a C application
# against it twice: once with pkg-config, once with find_package. Both
# applications must run.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
# A library built with sanitizers needs their runtime in the application too.
set(san_flags "")
if(SANITIZE)
  set(san_flags -fsanitize=${SANITIZE})
endif()
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(last_out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# The SSL toolkit sits beside the client library, whose run path ($ORIGIN) finds it.
foreach(f include/qorldap/ldap.h include/qorldap/lber.h ${LIBDIR}/pkgconfig/qorldap.pc ${LIBDIR}/cmake/QorLdap/QorLdapConfig.cmake ${LIBDIR}/libvelk5ssl.so)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs qorldap)
string(STRIP "${last_out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 -Wall -Werror ${san_flags} ${SOURCE_DIR}/consumer/app.c ${flags} -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/app_pkgconfig)
run(${WORK_DIR}/app_pkgconfig)

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer-build -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${san_flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
run(${WORK_DIR}/consumer-build/app)
message(STATUS "installed library consumed with pkg-config and find_package")
