# sfl-gen compiles with the simulated design suite when it is built.
if(TARGET orvant_sh)
    target_compile_definitions(${target} PRIVATE KHBENCH_SUITE_BIN_DIR="${KHBENCH_SUITE_BIN_DIR}")
    add_dependencies(${target} orvant_sh)
endif()
