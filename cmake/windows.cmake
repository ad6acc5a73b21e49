# The dependencies of the Windows build (the windows preset, cross-built with mingw-w64). Debian ships
# no mingw builds of fmt's library, GoogleTest, OpenSSL or RE2: fmt, nlohmann-json and date are used
# header-only from the host's copies of their headers, GoogleTest is built from its sources with the
# cross compiler, and zlib comes from the mingw-w64 tree.

# Only the three header directories are exposed, never the host's /usr/include itself, whose C library
# headers would stand in front of mingw-w64's.
set(corvantis_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${corvantis_host_headers})
foreach(dir fmt nlohmann date)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${corvantis_host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${corvantis_host_headers}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${corvantis_host_headers})
add_library(date::date INTERFACE IMPORTED)
set_target_properties(date::date PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${corvantis_host_headers})

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

# Every program starts with the Windows 10 interface and wide-character calls.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

if(CORVANTIS_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
