# zk_add_gtest(<target> LABEL <module> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <s>]
#              [RESOURCE_LOCK <names...>])
# Builds one GoogleTest executable and registers every test in it with CTest,
# labelled with its module folder so that `ctest -L <module>` runs it alone.
# RESOURCE_LOCK keeps tests that share a machine-wide resource (the device
# server's registered name, say) from running side by side.
include(GoogleTest)
function(zk_add_gtest target)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
    if(NOT ARG_LABEL)
        message(FATAL_ERROR "zk_add_gtest(${target}) needs a LABEL")
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    set(_props LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
    if(ARG_RESOURCE_LOCK)
        list(APPEND _props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
    gtest_discover_tests(${target}
        PROPERTIES ${_props}
        DISCOVERY_TIMEOUT 60)
endfunction()

# zk_add_script_test(<name> LABEL <module> COMMAND <cmd...>)
# Registers a plain command (a fuzz run, an oracle script) as one labelled test.
function(zk_add_script_test name)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "COMMAND" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()
