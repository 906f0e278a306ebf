# The SFL image tests compile real projects with the simulated design suite and
# read the images back with its file-format module.
if(TARGET khsuite_formats)
    target_link_libraries(${target} PRIVATE khsuite_formats)
    target_compile_definitions(${target} PRIVATE KHBENCH_SUITE_BIN_DIR="${KHBENCH_SUITE_BIN_DIR}"
                               KHBENCH_HAVE_SUITE=1)
    add_dependencies(${target} orvant_sh)
endif()
