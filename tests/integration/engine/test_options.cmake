# The engine's integration tests start khsim and khjtagserver and run the lab's
# site-host stand-ins under real perl and python 3.
find_program(KHBENCH_TEST_PYTHON3 python3 REQUIRED)
find_program(KHBENCH_TEST_PERL perl REQUIRED)
add_dependencies(${target} khsim khjtagserver)
target_compile_definitions(${target} PRIVATE
    KHSIM_EXE="$<TARGET_FILE:khsim>" KHJTAGSERVER_EXE="$<TARGET_FILE:khjtagserver>"
    KHLAB_DIR="${PROJECT_SOURCE_DIR}/lab" KHLAB_PYTHON3="${KHBENCH_TEST_PYTHON3}"
    KHLAB_PERL="${KHBENCH_TEST_PERL}")
