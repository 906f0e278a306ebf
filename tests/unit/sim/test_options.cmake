target_link_libraries(${target} PRIVATE khsim_core)
