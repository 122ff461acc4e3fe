# The eSCL driver against the project's own eSCL test scanner, whose pages
# are checked against SANE's eSCL client (sane-airscan): a fixture starts the
# scanners on loopback and has scanimage write the reference pages
# (escl_scanners.sh); the truth check compares those with what the scanner
# draws; the Win32 tests read the ports and pages it leaves.
set(KV_ESCL_FIXTURE ${CMAKE_BINARY_DIR}/escl-scanners)
add_test(NAME escl.scanners.setup COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/escl/escl_scanners.sh setup ${KV_ESCL_FIXTURE})
set_tests_properties(escl.scanners.setup PROPERTIES FIXTURES_SETUP escl_scanners)
add_test(NAME escl.scanners.stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/escl/escl_scanners.sh stop ${KV_ESCL_FIXTURE})
set_tests_properties(escl.scanners.stop PROPERTIES FIXTURES_CLEANUP escl_scanners)

# kv_escl_test(<name>): a test that needs the scanners; the fixture has the
# SANE daemons fixture's layout, read through the same helpers.
function(kv_escl_test name)
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED escl_scanners)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "KV_SANE_FIXTURE=${KV_ESCL_FIXTURE}")
endfunction()

# The test scanner's pages are sane-airscan's pages (three feeder pages, two
# duplex sheets).
add_test(NAME escl.scanner.truth
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/escl/escl_truth_check.py ${KV_ESCL_FIXTURE} 3 2)
kv_escl_test(escl.scanner.truth)

# Device names, the XML, pages, and the HTTP client on loopback servers of
# the test's own (and the fixture's HTTPS scanners for the certificate).
kv_add_gtest(escl_protocol_tests
    SOURCES escl/escl_protocol_tests.cpp escl/escl_fixture.cpp sane_network/sane_fixture.cpp
    LIBS kvescl_protocol kvtestkit ws2_32)
kv_escl_test(escl_protocol_tests)

# The driver through the COM runtime, registered by regsvr32.
kv_add_gtest(escl_driver_tests
    SOURCES escl/escl_driver_tests.cpp escl/escl_options_tests.cpp escl/escl_fixture.cpp sane_network/sane_fixture.cpp
    LIBS kvescl_protocol kvtestkit psapi)
add_dependencies(escl_driver_tests kvescl kvdevmgr kvscanoptps)
kv_escl_test(escl_driver_tests)

# The driver's session without its COM object: what another thread does to it.
kv_add_gtest(escl_session_tests
    SOURCES escl/escl_session_tests.cpp escl/escl_fixture.cpp sane_network/sane_fixture.cpp
            ${PROJECT_SOURCE_DIR}/drivers/escl/escl_session.cpp ${PROJECT_SOURCE_DIR}/drivers/escl/escl_session_options.cpp
    LIBS kvescl_protocol kvdevmgr::driverkit kvdevmgr_base kvtestkit)
kv_escl_test(escl_session_tests)

# kvscan add URL, and the added scanner through the manager.
kv_add_gtest(escl_kvscan_tests
    SOURCES escl/escl_kvscan_tests.cpp escl/escl_fixture.cpp sane_network/sane_fixture.cpp kvscan/json_value.cpp
            kvscan/kvscan_process.cpp
    LIBS kvescl_protocol kvtestkit setupapi)
add_dependencies(escl_kvscan_tests kvscan kvdevmgr kvescl)
kv_escl_test(escl_kvscan_tests)
# kvscan add URL at a terminal: a changed certificate is kept only when the
# person says yes.
add_test(NAME escl_kvscan_confirm
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/kvscan/escl_confirm_terminal.py ${PROJECT_SOURCE_DIR}/tools/wine-run.sh
                 ${KV_WINEPREFIX} ${CMAKE_BINARY_DIR}/bin ${KV_ESCL_FIXTURE})
set_tests_properties(escl_kvscan_confirm PROPERTIES
    FIXTURES_REQUIRED wineprefix RESOURCE_LOCK wineprefix_registry TIMEOUT 300
    ENVIRONMENT "KV_WINEARCH=${KV_WINEARCH}")
kv_escl_test(escl_kvscan_confirm)

# Finding scanners by DNS-SD, the records handed in through the seam.
kv_add_gtest(escl_discovery_tests
    SOURCES escl/escl_discovery_tests.cpp
    LIBS kvescl_discovery kvescl_installer kvescl_protocol kvtestkit)

# kvscan's JPEG encoder on pages of many shapes and qualities, read back by djpeg.
add_test(NAME kvscan_pages_jpeg
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/kvscan/jpeg_encoder.sh ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(kvscan_pages_jpeg PROPERTIES
    FIXTURES_REQUIRED wineprefix TIMEOUT 600
    ENVIRONMENT "KV_WINEPREFIX=${KV_WINEPREFIX};KV_WINEARCH=${KV_WINEARCH};KV_WINE_STDIN=null")

# kvscan's page writers and filters on pages the test makes, served by a test
# scanner of its own: a batch ended from outside, the feeder's capacity.
add_test(NAME kvscan_pages_outputs
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/kvscan/scan_pages.sh ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(kvscan_pages_outputs PROPERTIES
    FIXTURES_REQUIRED wineprefix RESOURCE_LOCK wineprefix_registry TIMEOUT 900
    ENVIRONMENT "KV_WINEPREFIX=${KV_WINEPREFIX};KV_WINEARCH=${KV_WINEARCH};KV_WINE_STDIN=null")
