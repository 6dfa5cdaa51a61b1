# Shared helpers for the project's CMake files.

# Adds each listed folder that has a CMakeLists.txt, so parts can land one at a time.
function(veltra_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Includes each listed .cmake file that exists beside the calling CMakeLists.txt.
macro(veltra_include_parts)
  foreach(part IN ITEMS ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${part})
      include(${CMAKE_CURRENT_SOURCE_DIR}/${part})
    endif()
  endforeach()
endmacro()

# A shared library of this project: RPATH $ORIGIN so the libraries find each other.
function(veltra_shared_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# A GoogleTest program registered with ctest; extra args after SOURCES/LIBS/LABELS.
function(veltra_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VELTRA_BUILD_DIR="${CMAKE_BINARY_DIR}" VELTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
