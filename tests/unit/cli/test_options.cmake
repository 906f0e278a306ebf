# The front end's pure pieces (test selection) are compiled in from cli/.
target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cli/test_select.cpp)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cli)
