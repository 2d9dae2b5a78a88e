# The platform pieces (random, clock, text, processes) that the engine, the
# desktop and the fuzz target share, with ICU: the shared library for tests and
# benchmarks, the static archives for a target whose property PELK_LINK_STATIC
# is on (the `pelk` program).
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
find_library(ICUUC_ARCHIVE NAMES libicuuc.a HINTS ${ICU_LIBRARY_DIRS} REQUIRED)
find_library(ICUDATA_ARCHIVE NAMES libicudata.a HINTS ${ICU_LIBRARY_DIRS} REQUIRED)
set(link_static "$<BOOL:$<TARGET_PROPERTY:PELK_LINK_STATIC>>")
add_library(pelk_text_libs INTERFACE)
target_include_directories(pelk_text_libs INTERFACE ${ICU_INCLUDE_DIRS})
target_link_libraries(pelk_text_libs INTERFACE
  "$<IF:${link_static},${ICUUC_ARCHIVE},PkgConfig::ICU>"
  "$<${link_static}:${ICUDATA_ARCHIVE}>")

file(GLOB base_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/base/*.cpp)
add_library(pelk_base STATIC ${base_sources})
target_include_directories(pelk_base PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(pelk_base PUBLIC nlohmann_json::nlohmann_json Threads::Threads pelk_text_libs)
target_compile_definitions(pelk_base PRIVATE PELK_VERSION="${PROJECT_VERSION}")
