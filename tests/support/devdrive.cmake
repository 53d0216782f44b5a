# Drives stock devices offline as the real-time core does (tests, the WAV
# runner and the benchmarks), and devrun, the WAV runner itself.
include_guard(GLOBAL)

add_library(zelvo_devdrive STATIC ${CMAKE_CURRENT_LIST_DIR}/device_driver.cpp)
target_include_directories(zelvo_devdrive PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(zelvo_devdrive PUBLIC zelvo_dsp)

pkg_check_modules(ZELVO_DEVRUN_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
add_executable(devrun ${CMAKE_CURRENT_LIST_DIR}/devrun.cpp)
target_link_libraries(devrun PRIVATE zelvo_devdrive PkgConfig::ZELVO_DEVRUN_SNDFILE)
set_target_properties(devrun PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
