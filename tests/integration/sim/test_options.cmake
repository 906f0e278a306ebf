target_link_libraries(${target} PRIVATE khsim_core)
add_dependencies(${target} khsim)
target_compile_definitions(${target} PRIVATE KHSIM_EXE="$<TARGET_FILE:khsim>")
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/sim)
# The configuration tests convert the reference designs with the suite's converter.
target_compile_definitions(${target} PRIVATE KHBENCH_SUITE_BIN_DIR="${KHBENCH_SUITE_BIN_DIR}")
if(TARGET orvant_cpf)
    add_dependencies(${target} orvant_cpf)
endif()
