/*
 * Decides whether a HID device fits a configured descriptor: an id pair must match first, then the
 * product pattern, then the serial number, and an empty product or serial on either side leaves
 * that check out.
 */
#include "dispatcher/core/device_descriptor.h"

#include <algorithm>

#include "dispatcher/config/text.h"

bool product_alternative_matches(const std::string& alt, const std::string& product) {
  if (alt.size() >= 3 && alt.front() == '*' && alt.back() == '*')
    return product.find(alt.substr(1, alt.size() - 2)) != std::string::npos;
  if (std::count(alt.begin(), alt.end(), '*') > 1) return false;
  return text::wildcard_match(alt, product);
}

bool matches(const DeviceDescriptor& d, uint16_t vid, uint16_t pid, const std::string& product,
             const std::string& serial) {
  bool ids = false;
  size_t n = std::min(d.vendorIds.size(), d.productIds.size());
  // The lists pair by position, so the second vendor id goes only with the second product id;
  // entries past the shorter list are ignored.
  for (size_t i = 0; i < n && !ids; ++i) ids = d.vendorIds[i] == vid && d.productIds[i] == pid;
  if (!ids) return false;
  if (!d.productName.empty() && !product.empty()) {
    bool any = false;
    for (const std::string& alt : text::split(d.productName, '|'))
      if (product_alternative_matches(alt, product)) {
        any = true;
        break;
      }
    if (!any) return false;
  }
  return d.serialNumber.empty() || serial.empty() || d.serialNumber == serial;
}
