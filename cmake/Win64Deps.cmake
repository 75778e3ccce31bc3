# Libraries of the Windows build that Debian ships only as sources: jsoncpp
# (its Debian source package, unpacked by scripts/deps-win64.sh into a cache
# outside the tree) and GoogleTest (/usr/src/googletest). Both are built here
# with the cross compiler, as static libraries.

set(KSS_JSONCPP_SOURCE_DIR "$ENV{HOME}/.cache/kssc/jsoncpp-src" CACHE PATH
    "jsoncpp's sources for the Windows build (scripts/deps-win64.sh puts them here)")
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT EXISTS "${KSS_JSONCPP_SOURCE_DIR}/CMakeLists.txt")
  set(KSS_JSONCPP_SOURCE_DIR "$ENV{XDG_CACHE_HOME}/kssc/jsoncpp-src" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${KSS_JSONCPP_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "jsoncpp's sources are not at ${KSS_JSONCPP_SOURCE_DIR}: run scripts/deps-win64.sh")
endif()

function(kss_add_jsoncpp)
  set(JSONCPP_WITH_TESTS OFF CACHE BOOL "" FORCE)
  set(JSONCPP_WITH_POST_BUILD_UNITTEST OFF CACHE BOOL "" FORCE)
  set(JSONCPP_WITH_PKGCONFIG_SUPPORT OFF CACHE BOOL "" FORCE)
  set(JSONCPP_WITH_CMAKE_PACKAGE OFF CACHE BOOL "" FORCE)
  set(JSONCPP_WITH_EXAMPLE OFF CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(BUILD_STATIC_LIBS ON CACHE BOOL "" FORCE)
  set(BUILD_OBJECT_LIBS OFF CACHE BOOL "" FORCE)
  # Its warnings are not ours.
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -w")
  add_subdirectory(${KSS_JSONCPP_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/jsoncpp EXCLUDE_FROM_ALL)
endfunction()
kss_add_jsoncpp()
# The name the Linux build's pkg-config gives it, so the folders that read
# documents link it alike.
if(NOT TARGET PkgConfig::JSONCPP)
  add_library(PkgConfig::JSONCPP INTERFACE IMPORTED GLOBAL)
  target_link_libraries(PkgConfig::JSONCPP INTERFACE jsoncpp_static)
endif()

if(KSS_BUILD_TESTS)
  set(KSS_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest's sources (package googletest)")
  if(NOT EXISTS "${KSS_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest's sources are not at ${KSS_GOOGLETEST_SOURCE_DIR}: run scripts/deps-win64.sh")
  endif()
  function(kss_add_googletest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -w")
    add_subdirectory(${KSS_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
  endfunction()
  kss_add_googletest()
endif()
