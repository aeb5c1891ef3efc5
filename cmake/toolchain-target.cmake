# The receiver's processor: little-endian MIPS32 release 1
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-march=mips32")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32")
set(TAP_READELF mipsel-linux-gnu-readelf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
