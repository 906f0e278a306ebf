# The device-data tests read the small installation of the SFL checker's tests
# (tests/unit/sfl/sfl_fixture.h): its device data file and part list.
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit/sfl)
