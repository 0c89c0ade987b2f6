# Real COM ports (termios ttys) and groups of them (included from
# dispatcher/devices/CMakeLists.txt).
add_library(kolvane_serial STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ser_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ser_framing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ser_dev.cpp)
target_link_libraries(kolvane_serial PUBLIC kolvane_devices kolvane_platform kolvane_core)
