# The daemon tests start khsim with the lab's start-up (khlab) and drive it with the
# unit tests' scan helpers; the configuration tests convert the reference designs
# with the suite's converter.
target_link_libraries(${target} PRIVATE khsim_core khlab)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/sim)
target_compile_definitions(${target} PRIVATE KHBENCH_SUITE_BIN_DIR="${KHBENCH_SUITE_BIN_DIR}")
