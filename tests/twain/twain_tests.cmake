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
    SOURCES twain/dsm_tests.cpp twain/twain_app.cpp
    LIBS kvtwain_layer kvtestkit user32)
target_include_directories(twain_dsm_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(twain_dsm_tests kvdevmgr_ds kvdevmgr kvsample)
set_property(TEST twain_dsm_tests APPEND PROPERTY ENVIRONMENT "WINEDLLOVERRIDES=mscoree,mshtml=;sane.ds=n")
