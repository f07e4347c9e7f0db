# Included after each project() of a cross build: find static archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
