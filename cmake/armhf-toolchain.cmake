# Debian's cross toolchain for ARMv7-A hard-float, with multiarch armhf
# libraries (libc6:armhf, libdrm-dev:armhf, libgtest-dev:armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# -L / gives the guest the multiarch armhf C library as a whole; the cross
# package's own loader with the multiarch libc crashes threaded programs.
find_program(QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_ARM};-L;/")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
