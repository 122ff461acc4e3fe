# The TWAIN data source (twain/): its translation layer on its own, over a
# scripted device.
kv_add_gtest(twain_layer_tests
    SOURCES twain/data_source_tests.cpp twain/source_harness.cpp twain/fake_device.cpp
    LIBS kvtwain_layer)
target_include_directories(twain_layer_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
