# The run tests read the JUnit report back with python 3's XML parser.
find_program(KHBENCH_TEST_PYTHON3 python3 REQUIRED)
target_compile_definitions(${target} PRIVATE KHBENCH_TEST_PYTHON3="${KHBENCH_TEST_PYTHON3}")
# The stopped-run tests read the kept lab's supply state through khsim's control socket.
target_link_libraries(${target} PRIVATE khlab)
# The site tests compare every program's --version with the version text.
target_link_libraries(${target} PRIVATE khversion)
