# The SFL image tests compile real projects with the simulated design suite and
# read the images back with the file-format library.
target_link_libraries(${target} PRIVATE khformats)
target_compile_definitions(${target} PRIVATE KHBENCH_SUITE_BIN_DIR="${KHBENCH_SUITE_BIN_DIR}")
add_dependencies(${target} orvant_sh)
