# The manager's integration tests reuse the engine tests' private lab (khsim and
# khjtagserver) and run the suite's converter orvant_cpf from PATH.
find_program(KHBENCH_TEST_PYTHON3 python3 REQUIRED)
find_program(KHBENCH_TEST_PERL perl REQUIRED)
add_dependencies(${target} khsim khjtagserver khsuite_tools)
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/integration/engine)
target_compile_definitions(${target} PRIVATE
    KHSIM_EXE="$<TARGET_FILE:khsim>" KHJTAGSERVER_EXE="$<TARGET_FILE:khjtagserver>"
    KHLAB_DIR="${PROJECT_SOURCE_DIR}/lab" KHLAB_PYTHON3="${KHBENCH_TEST_PYTHON3}"
    KHLAB_PERL="${KHBENCH_TEST_PERL}" KHBENCH_SUITE_BIN_DIR="${KHBENCH_SUITE_BIN_DIR}")
