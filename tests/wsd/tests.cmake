# The WSD driver against the project's own WS-Scan test scanner, whose pages
# are checked against SANE's WSD client (sane-airscan): a fixture starts the
# scanner on loopback and has scanimage write the reference pages
# (wsd_scanners.sh); the truth check compares those with what the scanner
# draws; the Win32 tests read the port and pages it leaves.
set(KV_WSD_FIXTURE ${CMAKE_BINARY_DIR}/wsd-scanners)
add_test(NAME wsd.scanners.setup COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wsd/wsd_scanners.sh setup ${KV_WSD_FIXTURE})
set_tests_properties(wsd.scanners.setup PROPERTIES FIXTURES_SETUP wsd_scanners)
add_test(NAME wsd.scanners.stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wsd/wsd_scanners.sh stop ${KV_WSD_FIXTURE})
set_tests_properties(wsd.scanners.stop PROPERTIES FIXTURES_CLEANUP wsd_scanners)

# kv_wsd_test(<name>): a test that needs the scanner; the fixture has the
# SANE daemons fixture's layout, read through the same helpers.
function(kv_wsd_test name)
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED wsd_scanners)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "KV_SANE_FIXTURE=${KV_WSD_FIXTURE}")
endfunction()

# The test scanner's pages are sane-airscan's pages (three feeder pages).
add_test(NAME wsd.scanner.truth
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/wsd/wsd_truth_check.py ${KV_WSD_FIXTURE} 3)
kv_wsd_test(wsd.scanner.truth)

# The protocol library: without a scanner, and against the test scanner.
kv_add_gtest(wsd_protocol_tests
    SOURCES wsd/wsd_protocol_tests.cpp sane_network/sane_fixture.cpp
    LIBS kvwsd_protocol kvescl_protocol kvtestkit)
kv_wsd_test(wsd_protocol_tests)

# The driver through the COM runtime, registered by regsvr32.
kv_add_gtest(wsd_driver_tests
    SOURCES wsd/wsd_driver_tests.cpp sane_network/sane_fixture.cpp
    LIBS kvtestkit)
add_dependencies(wsd_driver_tests kvwsd kvscanoptps)
kv_wsd_test(wsd_driver_tests)

# kvscan add --wsd, the added device through the manager, and discover
# --wsd through its seam.
kv_add_gtest(wsd_kvscan_tests
    SOURCES wsd/wsd_kvscan_tests.cpp sane_network/sane_fixture.cpp kvscan/json_value.cpp kvscan/kvscan_process.cpp
    LIBS kvwsd_discovery kvwsd_protocol kvtestkit setupapi)
add_dependencies(wsd_kvscan_tests kvscan kvdevmgr kvwsd)
kv_wsd_test(wsd_kvscan_tests)
