# The format tests drive the file-format library directly.
target_link_libraries(${target} PRIVATE khformats)
