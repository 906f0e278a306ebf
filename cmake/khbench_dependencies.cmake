# Every dependency of the build, found at configure time. A missing one stops
# configuration at once with one line that names the Debian package to install
# (tools/install-deps installs them all; tools/debian-packages.txt lists them).

function(khbench_missing what package)
    message(FATAL_ERROR "${what} not found: install the Debian package ${package}\n"
                        "(tools/install-deps installs every dependency)")
endfunction()

# The compiler: checked before the language is enabled, so that a machine without
# one hears which package gives it rather than CMake's own search report.
include(CheckLanguage)
check_language(CXX)
if(NOT CMAKE_CXX_COMPILER)
    khbench_missing("A C++ compiler" g++)
endif()
enable_language(CXX)

find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND)
    khbench_missing(CLI11 libcli11-dev)
endif()

if(KHBENCH_BUILD_TESTS)
    find_package(GTest CONFIG QUIET)
    if(NOT GTest_FOUND)
        khbench_missing(GoogleTest libgtest-dev)
    endif()
    if(NOT TARGET GTest::gmock)
        khbench_missing(GoogleMock libgmock-dev)
    endif()
endif()

if(KHBENCH_BUILD_BENCH)
    find_package(benchmark CONFIG QUIET)
    if(NOT benchmark_FOUND)
        message(FATAL_ERROR "Google Benchmark not found: install the Debian package libbenchmark-dev\n"
                            "(or configure with -DKHBENCH_BUILD_BENCH=OFF)")
    endif()
endif()

# Programs: perl runs the generated design-suite scripts at build time and the
# power-control scripts at run time; python 3 runs the lab's stand-ins and the tests.
foreach(entry "perl;perl;KHBENCH_PERL_EXECUTABLE" "python3;python3;KHBENCH_PYTHON3_EXECUTABLE")
    list(GET entry 0 program)
    list(GET entry 1 package)
    list(GET entry 2 variable)
    find_program(${variable} ${program})
    if(NOT ${variable})
        khbench_missing("${program}" ${package})
    endif()
endforeach()

# git is optional: it only adds the commit to the version line of a checkout's build.
find_package(Git QUIET)
