# The engine's integration tests run against the simulated lab, started with khlab
# (khsim, khjtagserver, and the stand-ins of lab/ under real perl and python 3).
target_link_libraries(${target} PRIVATE khlab)
