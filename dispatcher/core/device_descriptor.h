#pragma once
// One device section of the configuration as the device table reads it, and
// the rules that match a present HID device to it (pure, no I/O).
#include <cstdint>
#include <string>
#include <vector>

struct DeviceDescriptor {
  std::string productName;  // hid_product_name, trimmed, upper case
  std::string serialNumber; // hid_serial_num, trimmed, upper case
  std::string portList;     // the service section's value for this section's name
  std::string composite;    // trimmed, upper case
  std::string serial;
  std::string server;
  std::vector<uint16_t> vendorIds;
  std::vector<uint16_t> productIds;
  int index = 0;
  int order = 0;
  bool createAlways = false;

  bool operator==(const DeviceDescriptor& o) const {
    return productIds == o.productIds && vendorIds == o.vendorIds && productName == o.productName &&
           index == o.index && createAlways == o.createAlways;
  }
};

// One alternative of a product pattern against a product string.
bool product_alternative_matches(const std::string& alternative, const std::string& product);
bool matches(const DeviceDescriptor& d, uint16_t vid, uint16_t pid, const std::string& product,
             const std::string& serial);
