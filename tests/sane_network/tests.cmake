# The SANE network driver against SANE's own daemon and client: a fixture
# starts the daemons on loopback (sane_daemons.sh) and has scanimage write
# the reference pages; the Win32 tests read the ports and pages it leaves.
set(KV_SANE_FIXTURE ${CMAKE_BINARY_DIR}/sane-daemons)
add_test(NAME sane.daemons.setup COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sane_network/sane_daemons.sh setup ${KV_SANE_FIXTURE})
set_tests_properties(sane.daemons.setup PROPERTIES FIXTURES_SETUP sane_daemons)
add_test(NAME sane.daemons.stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sane_network/sane_daemons.sh stop ${KV_SANE_FIXTURE})
set_tests_properties(sane.daemons.stop PROPERTIES FIXTURES_CLEANUP sane_daemons)

# kv_sane_test(<name>): a test that needs the daemons.
function(kv_sane_test name)
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED sane_daemons)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "KV_SANE_FIXTURE=${KV_SANE_FIXTURE}")
endfunction()

# The protocol layer against the daemons, without COM.
kv_add_gtest(sane_protocol_tests
    SOURCES sane_network/sane_protocol_tests.cpp sane_network/sane_fixture.cpp
    LIBS kvsane_settings kvsane_protocol kvtestkit)
kv_sane_test(sane_protocol_tests)

# The driver through the COM runtime, and a second process on its locks.
add_executable(sane_lock_holder sane_network/sane_lock_holder.cpp)
target_link_options(sane_lock_holder PRIVATE -municode)
target_include_directories(sane_lock_holder PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sane_lock_holder PRIVATE kvdevmgr_uuid ole32 uuid)
target_compile_options(sane_lock_holder PRIVATE ${KV_WARNINGS})
kv_add_gtest(sane_driver_tests
    SOURCES sane_network/sane_driver_tests.cpp sane_network/sane_options_tests.cpp sane_network/sane_fixture.cpp
    LIBS kvtestkit kvdevmgr::driverkit oleaut32 ws2_32)
add_dependencies(sane_driver_tests kvsane sane_lock_holder)
kv_sane_test(sane_driver_tests)

# kvscan's discover, add and remove, run as processes.
kv_add_gtest(sane_kvscan_tests
    SOURCES sane_network/sane_kvscan_tests.cpp sane_network/sane_fixture.cpp sane_network/script_daemon.cpp
            kvscan/json_value.cpp kvscan/kvscan_process.cpp
    LIBS kvsane_settings kvtestkit setupapi ws2_32)
add_dependencies(sane_kvscan_tests kvscan kvdevmgr kvsane)
kv_sane_test(sane_kvscan_tests)
# The device name once more under a double-byte code page (Japanese, 932).
kv_add_wine_test(sane_kvscan_tests.japanese sane_kvscan_tests --gtest_color=no
                 --gtest_filter=SaneKvscan.ADeviceNameReadsAlikeUnderEveryCodePage)
set_property(TEST sane_kvscan_tests.japanese APPEND PROPERTY ENVIRONMENT "LC_ALL=ja_JP.UTF-8")
kv_sane_test(sane_kvscan_tests.japanese)

# kvscan scan's files (PNM, PDF, TIFF, batches, areas, depths, the device's
# page shapes and settings, feeder batches and how each read status ends
# them) page for page against scanimage's, read with qpdf, poppler's, libtiff's
# and netpbm's tools on the host.
add_test(NAME sane_kvscan_outputs
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/kvscan/scan_against_scanimage.sh ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(sane_kvscan_outputs PROPERTIES
    FIXTURES_REQUIRED wineprefix RESOURCE_LOCK wineprefix_registry TIMEOUT 600
    ENVIRONMENT "KV_WINEPREFIX=${KV_WINEPREFIX};KV_WINEARCH=${KV_WINEARCH};KV_WINE_STDIN=null")
kv_sane_test(sane_kvscan_outputs)

# Without a daemon: the protocol layer and one driver session on scripted
# daemons (the driver's sources, no COM), and the device names.
kv_add_gtest(sane_session_tests
    SOURCES sane_network/sane_session_tests.cpp sane_network/sane_scripted_tests.cpp
            ${PROJECT_SOURCE_DIR}/drivers/sane_network/sane_session.cpp
            ${PROJECT_SOURCE_DIR}/drivers/sane_network/sane_session_options.cpp
    LIBS kvsane_settings kvsane_protocol kvdevmgr::driverkit kvdevmgr_uuid kvtestkit)
