# The install tests run cmake (install into a temporary prefix, configure with a
# dependency hidden) on this build and its sources.
target_compile_definitions(${target} PRIVATE KHBENCH_CMAKE="${CMAKE_COMMAND}" KHBENCH_NINJA="${CMAKE_MAKE_PROGRAM}"
                           KHBENCH_CXX="${CMAKE_CXX_COMPILER}")
