# The front end's pure pieces (reports, test selection, the run log's filter) are compiled into the test program:
# khbench is an executable.
target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cli/junit_report.cpp ${PROJECT_SOURCE_DIR}/cli/junit_reader.cpp
               ${PROJECT_SOURCE_DIR}/cli/html_report.cpp ${PROJECT_SOURCE_DIR}/cli/report_file.cpp
               ${PROJECT_SOURCE_DIR}/cli/test_select.cpp ${PROJECT_SOURCE_DIR}/cli/run_log.cpp)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cli)
