/*
 * Builds the process-wide settings on first call, then returns that instance.
 */
#include "dispatcher/core/port_settings.h"

PortSettings& port_settings() {
  static PortSettings settings;
  return settings;
}
