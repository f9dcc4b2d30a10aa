# Hardening of every binary the project builds, the product and the test, demo and benchmark
# programs alike (they run as root too): a stack protector, fortified libc calls, relocations
# made read-only after start-up with every symbol bound then (full RELRO), and no run path.
#
# Where dpkg-buildflags is installed the flags are Debian's, with every hardening feature
# (hardening=+all; otherwise the environment's DEB_BUILD_OPTIONS, DEB_BUILD_MAINT_OPTIONS and
# DEB_*FLAGS_* variables are honoured), so the package carries what Debian's own packages
# carry. The build type still decides optimisation and debugging information, so -O and -g are
# left out of them, and so are the path maps of reproducible builds: the build tree's debugging
# information and sanitizer reports keep naming source files by their full path. (The package
# build, debian/rules, has all of Debian's flags, path maps included, in the environment's
# CFLAGS, CXXFLAGS and LDFLAGS, which CMake takes as its own.) Whatever
# dpkg-buildflags gives, the floor below is kept: -fstack-protector-strong, -D_FORTIFY_SOURCE=2,
# -z relro and -z now. Without dpkg-buildflags (or with -DTESSARY_DPKG_BUILDFLAGS=OFF) the floor
# is the whole set.
#
# tests/system/package_test.cpp checks the result in every built binary and in the package.

option(TESSARY_DPKG_BUILDFLAGS "Take the hardening flags from dpkg-buildflags when it is installed" ON)

# Build-tree binaries get no run path. The libraries come from the loader's default directories:
# libkrb5's development links live in .../mit-krb5, which CMake would otherwise put into the run
# path of the build tree, padded with an empty entry (the current directory) for rewriting at
# installation. Tests, the demo and the benchmark run these binaries as root.
set(CMAKE_SKIP_BUILD_RPATH ON)

set(_tessary_cppflags)
set(_tessary_cflags)
set(_tessary_cxxflags)
set(_tessary_ldflags)
find_program(TESSARY_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags)
mark_as_advanced(TESSARY_DPKG_BUILDFLAGS_PROGRAM)
if(TESSARY_DPKG_BUILDFLAGS AND TESSARY_DPKG_BUILDFLAGS_PROGRAM)
  # Every hardening feature, whatever the environment asks for; its other feature areas stay.
  set(_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  if(NOT " ${_maint_options} " MATCHES " hardening=\\+all ")
    string(STRIP "${_maint_options} hardening=+all" _maint_options)
  endif()
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${_maint_options}"
              ${TESSARY_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
      RESULT_VARIABLE _status OUTPUT_VARIABLE _flags ERROR_VARIABLE _error
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${_error}); configure with "
                          "-DTESSARY_DPKG_BUILDFLAGS=OFF to use the project's own flags")
    endif()
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags EXCLUDE REGEX "^-(O|g)|-prefix-map=")
    string(TOLOWER ${kind} _kind)
    set(_tessary_${_kind} ${_flags})
  endforeach()
  set(_source "dpkg-buildflags, DEB_BUILD_MAINT_OPTIONS=${_maint_options}")
else()
  set(_source "the project's own")
endif()

# The floor, for whatever dpkg-buildflags left out (or where it is not installed).
foreach(kind cflags cxxflags)
  if(NOT _tessary_${kind} MATCHES "-fstack-protector-(strong|all)")
    list(APPEND _tessary_${kind} -fstack-protector-strong)
  endif()
endforeach()
if(NOT _tessary_cppflags MATCHES "-D_FORTIFY_SOURCE=")
  list(APPEND _tessary_cppflags -D_FORTIFY_SOURCE=2)
endif()
foreach(option relro now)
  if(NOT _tessary_ldflags MATCHES "-z,${option}")
    list(APPEND _tessary_ldflags -Wl,-z,${option})
  endif()
endforeach()

# _FORTIFY_SOURCE needs optimisation (glibc warns without, and warnings are errors): it is kept
# when the last -O of the build type's flags is not -O0. It is also left out of the sanitizer
# and fuzzing builds: the fortified __strcpy_chk and __strcat_chk are not intercepted by
# AddressSanitizer, so a read past the end of a source string goes unreported (GCC 12, glibc
# 2.36); those builds exist to find such reads. A definition from the environment's flags
# (CXXFLAGS, as debhelper passes them) is left as it is.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
string(REGEX MATCHALL " -O[^ ]*" _optimisations " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_type}}")
list(POP_BACK _optimisations _optimisation)
string(STRIP "${_optimisation}" _optimisation)
set(TESSARY_FORTIFIED ON)
if(TESSARY_SANITIZE OR TESSARY_FUZZ)
  list(FILTER _tessary_cppflags EXCLUDE REGEX "_FORTIFY_SOURCE")
  list(APPEND _tessary_cppflags -U_FORTIFY_SOURCE)
  set(TESSARY_FORTIFIED OFF)
elseif(_optimisation STREQUAL "" OR _optimisation STREQUAL "-O0")
  list(FILTER _tessary_cppflags EXCLUDE REGEX "_FORTIFY_SOURCE")
  set(TESSARY_FORTIFIED OFF)
elseif("${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  list(FILTER _tessary_cppflags EXCLUDE REGEX "_FORTIFY_SOURCE")
endif()

# A package build (debian/rules) passes dpkg-buildflags' own result in the environment, which CMake
# takes as CMAKE_<LANG>_FLAGS and CMAKE_<KIND>_LINKER_FLAGS, path maps included: what these already
# carry is not added a second time.
set(_tessary_c ${_tessary_cppflags} ${_tessary_cflags})
set(_tessary_cxx ${_tessary_cppflags} ${_tessary_cxxflags})
separate_arguments(_given_c UNIX_COMMAND "${CMAKE_C_FLAGS}")
separate_arguments(_given_cxx UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
separate_arguments(_given_exe UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
separate_arguments(_given_shared UNIX_COMMAND "${CMAKE_SHARED_LINKER_FLAGS}")
separate_arguments(_given_module UNIX_COMMAND "${CMAKE_MODULE_LINKER_FLAGS}")
foreach(kind c cxx)
  foreach(flag IN LISTS _given_${kind})
    list(REMOVE_ITEM _tessary_${kind} "${flag}")
  endforeach()
endforeach()
foreach(flag IN LISTS _given_exe)
  if(flag IN_LIST _given_shared AND flag IN_LIST _given_module)
    list(REMOVE_ITEM _tessary_ldflags "${flag}")
  endif()
endforeach()

# Directory-wide, before any target: the project's warnings (-Wformat=2 among them) come after.
add_compile_options("$<$<COMPILE_LANGUAGE:C>:${_tessary_c}>" "$<$<COMPILE_LANGUAGE:CXX>:${_tessary_cxx}>")
add_link_options(${_tessary_ldflags})
# GCC records its options in the debugging information (DW_AT_producer), where the test reads the
# stack protector of each compilation unit; clang does so when asked.
add_compile_options($<$<COMPILE_LANG_AND_ID:C,Clang>:-grecord-command-line>
                    $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-grecord-command-line>)
foreach(kind c cxx ldflags)
  string(JOIN " " _${kind} ${_tessary_${kind}})
endforeach()
message(STATUS "Hardening flags from ${_source}, beyond CMAKE_<LANG>_FLAGS: C ${_c}; C++ ${_cxx}; link ${_ldflags}")

# Writes the path of every executable and loadable library the build makes into <file>, for the
# test that checks their hardening. Called at the end of the top-level CMakeLists.txt.
function(tessary_list_built_binaries file)
  set(directories ${CMAKE_SOURCE_DIR})
  set(binaries)
  while(directories)
    list(POP_FRONT directories directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        list(APPEND binaries "$<TARGET_FILE:${target}>")
      endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
  endwhile()
  list(JOIN binaries "\n" binaries)
  file(GENERATE OUTPUT ${file} CONTENT "${binaries}\n")
endfunction()
