# The JTAG server tests start the real khjtagserver and reach into its core for the
# configuration parser.
add_dependencies(${target} khjtagserver)
target_link_libraries(${target} PRIVATE khjtagserver_core)
target_compile_definitions(${target} PRIVATE KHJTAGSERVER_EXE="$<TARGET_FILE:khjtagserver>")
