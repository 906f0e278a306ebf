target_link_libraries(${target} PRIVATE khsim_core)
add_dependencies(${target} khsim)
target_compile_definitions(${target} PRIVATE KHSIM_EXE="$<TARGET_FILE:khsim>")
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/sim)
