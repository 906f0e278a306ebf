# The XVC tests use the front end's bench fixture (tests/e2e/cli/bench_cli.h) and run the
# tests' own XVC client (xvc_client.py) with python 3.
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/cli)
find_program(KHBENCH_TEST_PYTHON3 python3 REQUIRED)
target_compile_definitions(${target} PRIVATE KHBENCH_TEST_PYTHON3="${KHBENCH_TEST_PYTHON3}")
