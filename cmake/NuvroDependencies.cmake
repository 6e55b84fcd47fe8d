# Third-party libraries, all from Debian except ONNX Runtime (tools/bootstrap.sh installs it).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)

# Asio is header-only and ships no CMake package on Debian 12.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(nv_asio INTERFACE)
target_include_directories(nv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(nv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(nv_asio INTERFACE Threads::Threads)
if(NUVRO_SANITIZE STREQUAL "thread")
  # GCC warns that the thread sanitizer cannot see Asio's standalone fences; the fences pair with
  # atomics it does see, so the warning says nothing about our code.
  target_compile_options(nv_asio INTERFACE -Wno-tsan)
endif()

find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
add_library(nv_cli11 INTERFACE)
target_include_directories(nv_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})

set(NUVRO_ORT_ROOT /opt/nuvro/onnxruntime CACHE PATH "ONNX Runtime prefix made by tools/bootstrap.sh")
find_path(ORT_INCLUDE_DIR onnxruntime_c_api.h PATHS ${NUVRO_ORT_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_library(ORT_LIBRARY NAMES onnxruntime libonnxruntime.so.1 PATHS ${NUVRO_ORT_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
add_library(nv_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(nv_onnxruntime PROPERTIES IMPORTED_LOCATION ${ORT_LIBRARY}
                      IMPORTED_NO_SONAME FALSE INTERFACE_INCLUDE_DIRECTORIES ${ORT_INCLUDE_DIR})
# Built files already carry their installed run path, so installing copies signed bytes unchanged.
set(CMAKE_INSTALL_RPATH ${NUVRO_ORT_ROOT}/lib)
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)

# The menu-bar app's windows (Widgets) and their tests (Test).
find_package(Qt6 REQUIRED COMPONENTS Widgets Test DBus Network)
