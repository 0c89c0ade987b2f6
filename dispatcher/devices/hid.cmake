# HID devices (included from dispatcher/devices/CMakeLists.txt): identity and
# enumeration, the hidraw device base, the HID-serial adapter and the POS
# scanners.
add_library(kolvane_hid STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hid_enum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_base_dev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orvan_rud_uzi_dev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hid_pos_dev.cpp)
target_link_libraries(kolvane_hid PUBLIC kolvane_devices kolvane_platform kolvane_config)
