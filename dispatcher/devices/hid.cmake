# HID device access (included from dispatcher/devices/CMakeLists.txt).
add_library(kolvane_hid STATIC ${CMAKE_CURRENT_LIST_DIR}/hid_enum.cpp)
target_link_libraries(kolvane_hid PUBLIC kolvane_platform kolvane_config)
