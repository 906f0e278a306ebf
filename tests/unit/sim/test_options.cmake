target_link_libraries(${target} PRIVATE khsim_core)
if(TARGET khsuite_formats)
    target_link_libraries(${target} PRIVATE khsuite_formats)
endif()
