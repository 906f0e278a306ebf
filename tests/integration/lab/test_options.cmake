# The lab tests start khsim and khjtagserver with khlab.
target_link_libraries(${target} PRIVATE khlab)
