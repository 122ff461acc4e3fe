# The TWAIN data source (twain/): its translation layer on its own, over a
# scripted device.
kv_add_gtest(twain_layer_tests
    SOURCES twain/data_source_tests.cpp twain/source_harness.cpp twain/fake_device.cpp
    LIBS kvtwain_layer)
target_include_directories(twain_layer_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# Through Wine's own data source manager, with the tests' TWAIN application.
# The native override makes Wine load the suite's copy of kvdevmgr.ds under
# the name of Wine's own source (dsm_tests.cpp).
kv_add_gtest(twain_dsm_tests
    SOURCES twain/dsm_tests.cpp twain/twain_app.cpp sane_network/sane_fixture.cpp escl/escl_fixture.cpp
    LIBS kvtwain_layer kvtestkit user32)
target_include_directories(twain_dsm_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(twain_dsm_tests kvdevmgr_ds kvdevmgr kvsample kvsane kvescl)
# The network drivers' pages against their fixtures' reference pages.
set_property(TEST twain_dsm_tests APPEND PROPERTY FIXTURES_REQUIRED sane_daemons escl_scanners)
set_property(TEST twain_dsm_tests APPEND PROPERTY ENVIRONMENT
             "KV_TWAIN_SANE_FIXTURE=${KV_SANE_FIXTURE}" "KV_TWAIN_ESCL_FIXTURE=${KV_ESCL_FIXTURE}")
set_property(TEST twain_dsm_tests APPEND PROPERTY ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml=;sane.ds=n")
set_property(TEST twain_dsm_tests APPEND PROPERTY ENVIRONMENT "LC_ALL=C.UTF-8;KV_EXPECT_UI_LANGUAGE=0x0409")
# The dialog once more under a German locale, in its German texts.
kv_add_wine_test(twain_dsm_tests.german twain_dsm_tests --gtest_color=no --gtest_filter=*Dialog*)
set_property(TEST twain_dsm_tests.german APPEND PROPERTY ENVIRONMENT
             "WINEDLLOVERRIDES=mscoree,mshtml=;sane.ds=n;LC_ALL=de_DE.UTF-8;KV_EXPECT_UI_LANGUAGE=0x0407")
