# SPDX-License-Identifier: Apache-2.0
# Cross build for arm64 (aarch64) on an x86-64 Debian machine:
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The compiler is Debian's g++-aarch64-linux-gnu; the libraries are Debian's arm64 packages,
# installed beside the host's through multiarch (scripts/install-deps.sh --arm64). Programs built
# here run on this machine through qemu's user-mode emulator: the build-time key check, the test
# binaries and every tool the tests start. The emulator is named, never left to binfmt_misc, which
# belongs to the host's kernel and need not be registered.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and CMake packages of the arm64 multiarch tree; never the host's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
                      /usr/include/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The emulator finds the arm64 loader and shared libraries where multiarch puts them,
# /lib/ld-linux-aarch64.so.1 and /usr/lib/aarch64-linux-gnu, so it needs no library root.
find_program(QEMU_AARCH64 qemu-aarch64-static)
if(NOT QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64-static not found: the arm64 build runs its programs under it "
                      "(on Debian: apt-get install qemu-user-static)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_AARCH64}")
