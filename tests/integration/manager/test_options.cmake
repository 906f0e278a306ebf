# The manager's integration tests reuse the engine tests' lab (engine_lab.h),
# started with khlab, and run the suite's tools from PATH.
target_link_libraries(${target} PRIVATE khlab)
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration/engine)
target_compile_definitions(${target} PRIVATE KHBENCH_SUITE_BIN_DIR="${KHBENCH_SUITE_BIN_DIR}")
