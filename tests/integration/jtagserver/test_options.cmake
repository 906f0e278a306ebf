# The JTAG server tests start the real khjtagserver with the lab's start-up (khlab)
# and reach into its core for the configuration parser and writer; the HELLO reply
# carries the version line of khversion.
target_link_libraries(${target} PRIVATE khlab khversion)
