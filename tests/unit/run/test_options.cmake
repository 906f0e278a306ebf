# The run library's pure pieces (reports, test selection, the run log's filter, the
# worker's result encoding) are tested through the library.
target_link_libraries(${target} PRIVATE khrun)
