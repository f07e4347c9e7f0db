# Included after each project() of a cross build: find static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# pkg-config: with the private libraries a static link needs (libpng: zlib, libm).
set(PKG_CONFIG_ARGN --static)
