# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which std::thread needs) against libgcrypt; ctest runs the tests under Wine.
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake -G Ninja
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# Libraries and headers come only from the mingw-w64 tree, never from the
# host; programs (wine, pkg-config) only from the host. The compiler already
# knows that tree as its own, so no --sysroot is passed.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/${mingw_triple}/lib/pkgconfig)

# The C and C++ runtimes and winpthread go inside each executable, so only
# system DLLs and the ones we ship by name sit beside it. Libraries named
# by full path (the import libraries we link) still bind to their DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The Debian `wine` launcher picks the 64-bit loader for a 64-bit program;
# WINEDEBUG=-all also silences its hint about the absent 32-bit Wine. The
# empty overrides keep a new prefix from offering the Mono and Gecko
# installers, which would wait for a click on a headless machine. Without
# Wine the build still works; only ctest cannot run the tests.
find_program(ORVANE_WINE NAMES wine wine64)
if(ORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${ORVANE_WINE})
endif()

# OpenSSL is not in the mingw-w64 tree; Debian ships libgcrypt there.
set(ORVANE_CRYPTO gcrypt CACHE STRING "Crypto backend the engine links: openssl or gcrypt" FORCE)
set(ORVANE_BUILD_BENCHMARKS OFF CACHE BOOL "Build benchmarks" FORCE)
