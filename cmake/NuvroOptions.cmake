# Build-wide options: warnings and sanitizers.
set(NUVRO_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address-undefined or thread")
set_property(CACHE NUVRO_SANITIZE PROPERTY STRINGS "" address-undefined thread)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wformat=2 -Wimplicit-fallthrough -Wno-missing-field-initializers)
option(NUVRO_WERROR "Treat warnings as errors" ON)
if(NUVRO_WERROR)
  add_compile_options(-Werror)
endif()

# A full test run keeps two build trees of some 170 test programs each: compressed debug info and
# packed relative relocations (the sanitizers' metadata is mostly pointers) keep them to a few GB.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz NUVRO_HAVE_GZ)
if(NUVRO_HAVE_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" NUVRO_HAVE_PACKED_RELOCS)
if(NUVRO_HAVE_PACKED_RELOCS)
  add_link_options("-Wl,-z,pack-relative-relocs")
endif()

if(NUVRO_SANITIZE STREQUAL "address-undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NUVRO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NUVRO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NUVRO_SANITIZE must be empty, address-undefined or thread")
endif()

# libFuzzer targets need clang; the default build runs the same decoders over seed corpora instead.
option(NUVRO_FUZZ "Build the libFuzzer targets (clang only)" OFF)
