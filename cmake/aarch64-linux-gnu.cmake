# Cross-building for 64-bit Arm boards (a Raspberry Pi by the cabinet) on
# Debian with crossbuild-essential-arm64 and the arm64 -dev packages
# (scripts/deps --arm64):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The test discovery, the icon renderer and ctest run the arm64 programs under
# qemu-user, taking the arm64 libraries from Debian's multiarch folders.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
# Otherwise pkg-config hands over the amd64 libmodbus.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
