# The generator tests also check the suite's file formats and tools.
target_link_libraries(${target} PRIVATE khformats)
target_compile_definitions(${target} PRIVATE KHBENCH_SUITE_BIN_DIR="${KHBENCH_SUITE_BIN_DIR}")
add_dependencies(${target} orvant_sh orvant_cpf)
