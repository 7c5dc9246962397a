# Small helpers so that every package and test is declared the same way.

if(FENNICK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(FENNICK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Fuzz build: FENNICK_FUZZ=ON with clang (CXX=clang++-19, see scripts/fuzz)
# instruments every library for libFuzzer with ASan and UBSan and adds the
# fuzz targets of fuzz/ (at the end of this file). gcc has no libFuzzer, so the
# option is ignored there.
option(FENNICK_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
if(FENNICK_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  else()
    message(WARNING "FENNICK_FUZZ needs clang (e.g. CXX=clang++-19); the fuzz targets are left out")
  endif()
endif()

# fennick_library(<target> SOURCES ... [DEPS ...])
# Headers are included by their path from the repository root, e.g.
# #include "service/util/json/json.h".
function(fennick_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# fennick_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# One gtest binary, registered with ctest test by test.
function(fennick_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gmock_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # An empty LABELS value would shift the property list, so it is added only when set.
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "FENNICK_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

include(GoogleTest)

# Adds a package directory; a package without its own CMakeLists.txt is a
# configure error rather than a library silently left out.
macro(fennick_add_package dir)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    message(FATAL_ERROR "package ${dir} has no CMakeLists.txt")
  endif()
  add_subdirectory(${dir})
endmacro()

# Adds every directory below `root` that holds a CMakeLists.txt (tests, tools and
# benchmarks live in leaf directories that declare themselves).
function(fennick_add_leaf_directories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${PROJECT_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# The fuzz targets name the packages they link, which CMake resolves after all
# directories are read, so they can be declared before the packages are.
if(FENNICK_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_BINARY_DIR}/fuzz)
endif()
