#pragma once
// The physical device of a port, chosen by its device section.
#include <memory>
#include <string>

#include "dispatcher/devices/base_dev.h"

class c_config;
class ser_device;

// The device object for `worker` from device section `section`. Null when the
// section names a device kind this build does not have (logged); the port is
// then not built.
std::unique_ptr<devices::BaseDev> create_port_device(ser_device& worker, const c_config& cfg,
                                                     const std::string& section);

// The scanner that the console replay feeds (the last Newland port built), or null.
devices::BaseDev* console_replay_device();
// Forgets `dev` as the replay device (called before it is deleted).
void forget_replay_device(const devices::BaseDev* dev);
