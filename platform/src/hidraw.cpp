// hidraw nodes: enumeration under KOLVANE_ROOT/dev, identity from sysfs,
// the open node and the hidraw ioctls.
#include "platform/hidraw.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/paths.h"

namespace platform {
namespace {

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string basename_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Repeated calls end at "/" and stay there: /a/b gives /a, then /. The ancestor walk in
// read_sysfs_identity needs this to terminate.
std::string dirname_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// "hidraw<digits>" -> the number, else -1.
long hidraw_number(const char* name) {
  if (std::strncmp(name, "hidraw", 6) != 0) return -1;
  const char* digits = name + 6;
  if (*digits == '\0') return -1;
  long n = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    // Tested before the multiplication, so that n * 10 + 9 still fits in a long.
    if (n > (LONG_MAX - 9) / 10) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

// Reads a whole (sysfs) file. Returns 0 or errno.
int read_whole(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The return value is taken from errno before the destructor of fd runs, so closing the file
      // cannot change it.
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The test follows the append, so out can exceed the limit by up to one buffer. Text cut off
    // here still counts as success.
    if (out.size() > 65536) break;  // no sysfs attribute is this large
  }
  return 0;
}

std::string strip_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Looks for a line that starts with the key followed directly by "=", so HID_ID does not match a
// longer key. In "HID_NAME=Foo" the key is 8 long and the line ends at 12, so 12 - 8 - 1 = 3
// characters are returned. A missing key and an empty value both give an empty string.
std::string uevent_value(const std::string& uevent, const std::string& key) {
  size_t pos = 0;
  while (pos < uevent.size()) {
    size_t end = uevent.find('\n', pos);
    if (end == std::string::npos) end = uevent.size();
    if (uevent.compare(pos, key.size(), key) == 0 && pos + key.size() < uevent.size() &&
        uevent[pos + key.size()] == '=') {
      return uevent.substr(pos + key.size() + 1, end - pos - key.size() - 1);
    }
    pos = end + 1;
  }
  return {};
}

// HID_ID is "bus:vendor:product" in hexadecimal (4:8:8 digits).
bool parse_hid_id(const std::string& text, HidrawIdentity& id) {
  unsigned long parts[3];
  const char* p = text.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    errno = 0;
    parts[i] = std::strtoul(p, &end, 16);
    // Catches an empty field, where strtoul consumes nothing, and a number too large for unsigned
    // long.
    if (end == p || errno != 0) return false;
    if (i < 2 && *end != ':') return false;
    if (i == 2 && *end != '\0') return false;
    p = end + 1;
  }
  // id is written only once all three fields have parsed. The casts keep the low 16 bits:
  // "0003:00001234:0000ABCD" gives bus 3, vendor 0x1234 and product 0xABCD.
  id.bus = static_cast<uint16_t>(parts[0]);
  id.vendor_id = static_cast<uint16_t>(parts[1]);
  id.product_id = static_cast<uint16_t>(parts[2]);
  return true;
}

// Returns an empty string on failure and leaves errno from realpath for the caller to read.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  errno = 0;
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

}  // namespace

// Returns 0 or an errno value. A missing dev directory is not an error and gives an empty list.
int list_hidraw_nodes(std::vector<std::string>& paths) {
  paths.clear();
  const std::string dev = root_path("dev");
  DIR* dir = ::opendir(dev.c_str());
  if (!dir) return errno == ENOENT ? 0 : errno;
  std::vector<std::pair<long, std::string>> found;
  while (struct dirent* e = ::readdir(dir)) {
    long n = hidraw_number(e->d_name);
    // The name is copied into the vector because a later readdir may overwrite the entry.
    if (n >= 0) found.emplace_back(n, e->d_name);
  }
  ::closedir(dir);
  // Sorting by the number first puts hidraw2 ahead of hidraw10, which a plain text sort would not.
  std::sort(found.begin(), found.end());
  for (auto& [n, name] : found) paths.push_back(dev + "/" + name);
  return 0;
}

// Fills id from sysfs without opening the node. The device link and HID_ID are required, and when
// one of them fails, what names the path concerned. The descriptor and the USB strings are
// optional and do not affect the result.
int read_sysfs_identity(const std::string& node, HidrawIdentity& id, std::string& what) {
  const std::string name = basename_of(node);
  const std::string device_link = root_path("sys/class/hidraw/" + name + "/device");
  const std::string hid_dir = real_path(device_link);
  if (hid_dir.empty()) {
    // The fallback to ENOENT keeps a failure from being returned as 0. errno has to be read before
    // further calls can change it.
    int err = errno ? errno : ENOENT;
    what = device_link;
    return err;
  }
  std::string uevent;
  if (int err = read_whole(hid_dir + "/uevent", uevent)) {
    what = hid_dir + "/uevent";
    return err;
  }
  if (!parse_hid_id(uevent_value(uevent, "HID_ID"), id)) {
    what = hid_dir + "/uevent (HID_ID)";
    return EINVAL;
  }
  id.name = uevent_value(uevent, "HID_NAME");
  id.uniq = uevent_value(uevent, "HID_UNIQ");

  std::string descriptor;
  id.has_descriptor = read_whole(hid_dir + "/report_descriptor", descriptor) == 0;
  id.descriptor.assign(descriptor.begin(), descriptor.end());

  // The USB device is an ancestor of the HID device (HID -> interface ->
  // device); stop at the top of the sysfs tree.
  const std::string sys_root = real_path(root_path("sys"));
  // Climbs one directory at a time while dir is still longer than the resolved sysfs root and
  // starts with it. If the root cannot be resolved, the walk is skipped.
  for (std::string dir = dirname_of(hid_dir);
       !sys_root.empty() && dir.size() > sys_root.size() && dir.compare(0, sys_root.size(), sys_root) == 0;
       dir = dirname_of(dir)) {
    std::string parent_uevent;
    if (read_whole(dir + "/uevent", parent_uevent) != 0) continue;
    // The interface directory has a uevent file too, so DEVTYPE decides which ancestor is the
    // device itself.
    if (uevent_value(parent_uevent, "DEVTYPE") != "usb_device") continue;
    id.has_usb_parent = true;
    std::string text;
    if (read_whole(dir + "/manufacturer", text) == 0) id.manufacturer = strip_newline(text);
    if (read_whole(dir + "/product", text) == 0) id.product = strip_newline(text);
    if (read_whole(dir + "/serial", text) == 0) id.serial = strip_newline(text);
    break;
  }
  return 0;
}

// Converts without failing: each malformed piece becomes U+FFFD and decoding goes on after it.
std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint32_t cp;
    size_t extra;
    unsigned char c = s[i];
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    else { out.push_back(0xFFFD); ++i; continue; }
    bool bad = false;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) { bad = true; break; }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Only the lead byte is skipped, so a valid character right after a broken sequence is still
    // decoded.
    if (bad) { out.push_back(0xFFFD); ++i; continue; }
    i += extra + 1;
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values above the Unicode range and encoded surrogates. C0 80 decodes
    // to 0, which is below the two-byte minimum of 0x80, so it becomes U+FFFD.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
    } else if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving the pair
      // D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Keeps only the low byte of each unit, so U+20AC becomes the byte AC. It stops after 255 units or
// at the first low byte of zero, which a unit such as U+0100 also has.
std::string narrow_device_string(const std::u16string& units) {
  constexpr size_t kMaxUnits = 512 / 2 - 1;  // the area keeps its terminator
  std::string out;
  for (size_t i = 0; i < units.size() && i < kMaxUnits; ++i) {
    char low = static_cast<char>(units[i] & 0xFF);
    if (low == '\0') break;
    out.push_back(low);
  }
  return out;
}

// Closes a node that is already open first, so after a failure the object holds no descriptor.
// O_NONBLOCK makes read_report return -EAGAIN when no report is waiting.
int HidrawFile::open(const std::string& path) {
  close();
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  fd_.reset(fd);
  return 0;
}

// Returns the byte count or a negative errno value. The data is read behind the framing offset and
// the count includes that offset: with an offset of 1, an 8-byte read returns 9.
ssize_t HidrawFile::read_report(uint8_t* report, size_t capacity) {
  const size_t offset = framing_.read_offset();
  if (!fd_) return -EBADF;
  // There must be room for at least one byte after the offset.
  if (capacity <= offset) return -EINVAL;
  ssize_t n;
  do {
    n = ::read(fd_.get(), report + offset, capacity - offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  if (n == 0) return 0;
  if (offset) report[0] = 0;
  return n + static_cast<ssize_t>(offset);
}

// hidraw takes the first byte as the report number, so an empty buffer is refused before the
// write.
ssize_t HidrawFile::write_report(const uint8_t* report, size_t length) {
  if (!fd_) return -EBADF;
  if (length == 0) return -EINVAL;
  ssize_t n;
  do {
    n = ::write(fd_.get(), report, length);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

// Errors are positive errno values here, unlike in read_report and write_report. Only the bus and
// ID request has to succeed; without a name or uniq the fields keep their old contents.
int HidrawFile::ioctl_identity(HidrawIdentity& id) {
  if (!fd_) return EBADF;
  struct hidraw_devinfo info {};
  if (::ioctl(fd_.get(), HIDIOCGRAWINFO, &info) < 0) return errno;
  id.bus = static_cast<uint16_t>(info.bustype);
  id.vendor_id = static_cast<uint16_t>(info.vendor);
  id.product_id = static_cast<uint16_t>(info.product);
  char text[256] = {};
  // Asking for one byte less than the zeroed buffer holds keeps a terminator at the end.
  if (::ioctl(fd_.get(), HIDIOCGRAWNAME(sizeof text - 1), text) >= 0) id.name = text;
  std::memset(text, 0, sizeof text);
  if (::ioctl(fd_.get(), HIDIOCGRAWUNIQ(sizeof text - 1), text) >= 0) id.uniq = text;
  return 0;
}

int HidrawFile::ioctl_descriptor(std::vector<uint8_t>& descriptor) {
  if (!fd_) return EBADF;
  int size = 0;
  if (::ioctl(fd_.get(), HIDIOCGRDESCSIZE, &size) < 0) return errno;
  if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return EINVAL;
  auto rd = std::make_unique<hidraw_report_descriptor>();
  // HIDIOCGRDESC reads size as the number of bytes wanted, so the size request has to come first.
  rd->size = static_cast<uint32_t>(size);
  if (::ioctl(fd_.get(), HIDIOCGRDESC, rd.get()) < 0) return errno;
  size_t got = std::min<size_t>(rd->size, static_cast<size_t>(size));
  descriptor.assign(rd->value, rd->value + got);
  return 0;
}

}  // namespace platform
