# The SVF library, internals included (reader, machine, writer).
target_link_libraries(${target} PRIVATE khsvf)
