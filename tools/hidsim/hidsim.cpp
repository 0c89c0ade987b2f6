// hidsim: a FUSE file system whose files behave like hidraw nodes, with a
// fake sysfs tree and dev/hidrawN links below KOLVANE_ROOT, driven through a
// Unix control socket. One thread runs one poll loop over the FUSE channel,
// the control socket and a signalfd, so no state needs a lock and blocking
// reads are simply requests answered later.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/version_info.h"
#include "sim_device.h"

namespace hidsim {
namespace {

using Clock = std::chrono::steady_clock;

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("hidsim: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// A request taken from the kernel and not yet answered. Whoever removes it from the queue must
// reply to it exactly once, or the reading process stays blocked.
struct PendingRead {
  fuse_req_t req;
  size_t size;
};

// Holds its own copy of the data, because the buffer libfuse passes to a write handler is only
// valid until the handler returns.
struct PendingWrite {
  fuse_req_t req;
  Bytes report;
};

// One plugged (or unplugged but still open) device.
struct Node {
  explicit Node(DeviceConfig config) : dev(std::move(config)) {}
  SimDevice dev;
  fuse_ino_t ino = 0;
  int number = 0;                 // N of hidrawN
  std::string name;               // "hidrawN"
  bool present = true;            // false after unplug
  int open_files = 0;
  std::deque<PendingRead> reads;  // blocked readers, oldest first
  bool stalled = false;           // the device takes no output reports for now
  std::deque<PendingWrite> writes;  // blocked writers while stalled, oldest first
  // At most one handle for each open file, owned by this map: whoever takes one out must destroy
  // it.
  std::map<uint64_t, fuse_pollhandle*> polls;  // per open file
  std::string usb_dir;            // top of its sysfs tree
  std::string class_link;         // sys/class/hidraw/hidrawN
  std::string dev_link;           // dev/hidrawN
};

struct Client {
  platform::UniqueFd fd;
  std::string in;        // bytes not yet a whole line
  // While set, later lines stay in the buffer, so that answers come in the order of the commands.
  bool waiting = false;  // a wait-outputs is pending
};

// Names its client by descriptor, so it must be dropped when that client closes, before the number
// can be used again. The shared pointer keeps an unplugged device alive long enough to be named in
// the error reply.
struct Wait {
  int fd;
  std::shared_ptr<Node> node;
  size_t count;
  Clock::time_point deadline;
};

// The flush comes before the result is taken, because a write error may only show once the
// buffered text reaches the file.
bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// A uevent file holds one KEY=value pair a line, so a newline inside a device name or serial would
// start a bogus key.
std::string one_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// The loop feeds two kinds of event into shared device state. FUSE requests arrive through the op_
// functions, control lines through process_lines() and command(). Either can add input or output
// reports, so whoever changes a device then calls deliver() for blocked readers and pollers, and
// check_waits() for clients waiting on output. Handlers run one after another on the loop's
// thread, but check_waits() can re-enter process_lines(), which matters for the order of steps
// there.
class Server {
 public:
  int run(int argc, char** argv);

  // FUSE operations.
  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void getattr(fuse_req_t req, fuse_ino_t ino);
  void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off);
  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void release(fuse_req_t req, fuse_file_info* fi);
  void read(fuse_req_t req, size_t size, fuse_file_info* fi);
  void write(fuse_req_t req, const char* buf, size_t size, fuse_file_info* fi);
  void poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* ph);
  void ioctl(fuse_req_t req, unsigned cmd, fuse_file_info* fi, unsigned flags, size_t out_size);
  void interrupted(fuse_req_t req);

 private:
  bool setup();
  void loop();
  void shutdown();
  void clean_stale();

  std::shared_ptr<Node> file_node(fuse_file_info* fi);
  std::shared_ptr<Node> find_present(const std::string& which);
  struct stat attr_of(const Node* node) const;
  void deliver(Node& node);
  void notify_polls(Node& node);
  void take_output(Node& node, const Bytes& report);

  std::string plug(const std::string& kind, const std::vector<std::string>& options, std::string& error);
  void unplug(Node& node);
  bool write_sysfs(Node& node, std::string& error);

  void accept_client();
  void serve_client(Client& client);
  void process_lines(Client& client);
  std::optional<std::string> command(Client& client, const std::vector<std::string>& args);
  void check_waits();
  void reply(int fd, const std::string& line);

  fuse_session* se_ = nullptr;
  std::string mount_dir_, control_path_, dev_dir_, sys_dir_, sys_tree_;
  platform::UniqueFd listen_fd_;
  platform::UniqueFd signal_fd_;
  bool running_ = true;
  std::map<fuse_ino_t, std::shared_ptr<Node>> nodes_;  // present, or dead while open
  std::map<uint64_t, std::shared_ptr<Node>> files_;   // open file -> node
  uint64_t next_fh_ = 1;
  // Inode 1 is FUSE_ROOT_ID, the directory itself. Numbers only go up, so a replugged hidraw0 gets
  // a new inode and cannot be mixed up with an old one still held open.
  fuse_ino_t next_ino_ = 2;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Wait> waits_;
};

// The FUSE callbacks are plain functions and reach the server through this pointer, so run() sets
// it before the file system is mounted.
Server* g_server = nullptr;
Server& S(fuse_req_t) { return *g_server; }

// ---- FUSE glue ------------------------------------------------------------

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) { S(req).lookup(req, parent, name); }
void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { S(req).getattr(req, ino); }
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  S(req).readdir(req, ino, size, off);
}
void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { S(req).open(req, ino, fi); }
void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { S(req).release(req, fi); }
void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) { S(req).read(req, size, fi); }
void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, fuse_file_info* fi) {
  S(req).write(req, buf, size, fi);
}
void op_poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) { S(req).poll(req, fi, ph); }
void op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi, unsigned flags,
              const void*, size_t, size_t out_size) {
  S(req).ioctl(req, cmd, fi, flags, out_size);
}
void op_interrupt(fuse_req_t req, void*) { g_server->interrupted(req); }

// ---- file system ------------------------------------------------------------

struct stat Server::attr_of(const Node* node) const {
  struct stat st {};
  if (!node) {
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_ino = node->ino;
    st.st_mode = S_IFREG | 0660;
    st.st_nlink = 1;
  }
  st.st_uid = getuid();
  st.st_gid = getgid();
  return st;
}

std::shared_ptr<Node> Server::file_node(fuse_file_info* fi) {
  auto it = files_.find(fi->fh);
  return it == files_.end() ? nullptr : it->second;
}

void Server::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (parent == FUSE_ROOT_ID) {
    for (auto& [ino, node] : nodes_) {
      // The test for present matters: an unplugged node that is still open stays in the map, and a
      // new device may already carry the same name.
      if (node->present && node->name == name) {
        fuse_entry_param e{};
        e.ino = ino;
        e.attr = attr_of(node.get());
        // No caching: plug and unplug must show at once.
        e.attr_timeout = 0;
        e.entry_timeout = 0;
        fuse_reply_entry(req, &e);
        return;
      }
    }
  }
  fuse_reply_err(req, ENOENT);
}

void Server::getattr(fuse_req_t req, fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) {
    struct stat st = attr_of(nullptr);
    fuse_reply_attr(req, &st, 0);
    return;
  }
  // No test for present here: a process that still holds an unplugged node open can go on asking
  // for its attributes.
  auto it = nodes_.find(ino);
  if (it == nodes_.end()) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st = attr_of(it->second.get());
  fuse_reply_attr(req, &st, 0);
}

void Server::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<std::pair<std::string, struct stat>> entries;
  entries.emplace_back(".", attr_of(nullptr));
  entries.emplace_back("..", attr_of(nullptr));
  for (auto& [i, node] : nodes_) {
    if (node->present) entries.emplace_back(node->name, attr_of(node.get()));
  }
  std::vector<char> buf(size);
  size_t used = 0;
  // The offset stored with each entry is the index of the next one, so a later call resumes there.
  // Entry 0 is ".", stored with offset 1.
  for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
    size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(),
                                    &entries[i].second, static_cast<off_t>(i + 1));
    // fuse_add_direntry returns the space it needs even when the entry does not fit. In that case
    // nothing was added, and the entry is left for the next call.
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void Server::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto it = nodes_.find(ino);
  if (it == nodes_.end() || !it->second->present) {
    // ENOENT for an inode that is gone from the map, ENODEV for one kept only because another
    // process still has it open.
    fuse_reply_err(req, it == nodes_.end() ? ENOENT : ENODEV);
    return;
  }
  if (it->second->dev.config().busy) {
    fuse_reply_err(req, EBUSY);
    return;
  }
  fi->fh = next_fh_++;
  fi->direct_io = 1;    // every read and write reaches us whole
  fi->nonseekable = 1;
  files_[fi->fh] = it->second;
  ++it->second->open_files;
  // The kernel sends no release for an open that failed, so the entry and the count are taken back
  // here.
  if (fuse_reply_open(req, fi) != 0) {  // the opener went away meanwhile
    files_.erase(fi->fh);
    --it->second->open_files;
  }
}

void Server::release(fuse_req_t req, fuse_file_info* fi) {
  auto node = file_node(fi);
  files_.erase(fi->fh);
  if (node) {
    auto ph = node->polls.find(fi->fh);
    if (ph != node->polls.end()) {
      fuse_pollhandle_destroy(ph->second);
      node->polls.erase(ph);
    }
    // The other half of unplug(): a device pulled while open leaves the map when its last file
    // closes.
    if (--node->open_files == 0 && !node->present) nodes_.erase(node->ino);
  }
  fuse_reply_err(req, 0);
}

void Server::read(fuse_req_t req, size_t size, fuse_file_info* fi) {
  auto node = file_node(fi);
  if (!node || !node->present) {
    fuse_reply_err(req, EIO);  // what hidraw gives once the device is gone
    return;
  }
  if (node->dev.has_input()) {
    Bytes r = node->dev.take_input();
    // One read takes one whole report. With a 64-byte report and a 16-byte buffer the caller gets
    // 16 bytes, and the other 48 are gone.
    fuse_reply_buf(req, reinterpret_cast<const char*>(r.data()), std::min(size, r.size()));
    return;
  }
  if (fi->flags & O_NONBLOCK) {
    fuse_reply_err(req, EAGAIN);
    return;
  }
  // The request is kept unanswered, which is what blocks the reader. It is answered later by
  // deliver(), interrupted() or unplug(). It must be queued before the callback is set, since
  // interrupted() finds it by searching the queues.
  node->reads.push_back({req, size});
  // May call interrupted() at once when the reader was already signalled.
  fuse_req_interrupt_func(req, op_interrupt, nullptr);
}

// Looks through the queues of every device, because the callback is given only the request. If it
// is in none of them it has already been answered, and nothing may be sent a second time.
void Server::interrupted(fuse_req_t req) {
  for (auto& [ino, node] : nodes_) {
    for (auto it = node->reads.begin(); it != node->reads.end(); ++it) {
      if (it->req == req) {
        node->reads.erase(it);
        fuse_reply_err(req, EINTR);
        return;
      }
    }
    for (auto it = node->writes.begin(); it != node->writes.end(); ++it) {
      if (it->req == req) {
        node->writes.erase(it);
        fuse_reply_err(req, EINTR);
        return;
      }
    }
  }
}

// Pairs the oldest report with the oldest blocked reader until one side runs out. With three
// reports and one reader, the reader gets the first, and pollers are told about the other two.
void Server::deliver(Node& node) {
  while (node.dev.has_input() && !node.reads.empty()) {
    PendingRead pr = node.reads.front();
    node.reads.pop_front();
    Bytes r = node.dev.take_input();
    fuse_reply_buf(pr.req, reinterpret_cast<const char*>(r.data()), std::min(pr.size, r.size()));
  }
  if (node.dev.has_input() || !node.present) notify_polls(node);
}

// A poll handle serves for one notification. The kernel then polls again, and poll() receives a
// new handle if the caller is still waiting, so the map is emptied here.
void Server::notify_polls(Node& node) {
  for (auto& [fh, ph] : node.polls) {
    fuse_lowlevel_notify_poll(ph);
    fuse_pollhandle_destroy(ph);
  }
  node.polls.clear();
}

void Server::write(fuse_req_t req, const char* buf, size_t size, fuse_file_info* fi) {
  auto node = file_node(fi);
  if (!node || !node->present) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  if (size == 0 || size > 4096) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  Bytes report(reinterpret_cast<const uint8_t*>(buf), reinterpret_cast<const uint8_t*>(buf) + size);
  // A stalled device keeps the writer blocked until "stall NODE 0" or unplug(). The report is not
  // shown to the device before then, so it does not count as seen output.
  if (node->stalled) {
    if (fi->flags & O_NONBLOCK) {
      fuse_reply_err(req, EAGAIN);
      return;
    }
    node->writes.push_back({req, std::move(report)});
    fuse_req_interrupt_func(req, op_interrupt, nullptr);
    return;
  }
  take_output(*node, report);
  // The writer is answered first, and only then do readers get the reports that its write set off.
  // The check for waits comes last, since it may run a client's next command, even one that
  // unplugs this device.
  fuse_reply_write(req, size);
  deliver(*node);
  check_waits();
}

// Lets the device see the report and queues what it answers as input. Nobody is woken here: the
// caller has to follow with deliver().
void Server::take_output(Node& node, const Bytes& report) {
  std::vector<Bytes> answers = node.dev.on_output(report);
  std::string error;
  for (const Bytes& a : answers) node.dev.queue_input(a, error);
}

void Server::poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* ph) {
  auto node = file_node(fi);
  unsigned events = 0;
  if (!node || !node->present) {
    events = POLLERR | POLLHUP;
  } else {
    // An unplugged device reports an error and a hang-up, so a poller wakes up. A stalled one
    // merely loses its writable bits and can still be readable.
    if (!node->stalled) events |= POLLOUT | POLLWRNORM;
    if (node->dev.has_input()) events |= POLLIN | POLLRDNORM;
  }
  // The kernel passes a handle only if it wants a later notification. It becomes ours, so it is
  // either stored or destroyed on each path. A device that is already both readable and writable
  // has nothing left to announce, and its handle is dropped.
  if (ph) {
    // Kept while something can still change: input may arrive, a stall end.
    if (node && node->present && (!(events & POLLIN) || !(events & POLLOUT))) {
      auto& slot = node->polls[fi->fh];
      // A second poll on the same open file brings a new handle, and the stored one would leak if
      // it were simply overwritten.
      if (slot) fuse_pollhandle_destroy(slot);
      slot = ph;
    } else {
      fuse_pollhandle_destroy(ph);
    }
  }
  fuse_reply_poll(req, events);
}

void Server::ioctl(fuse_req_t req, unsigned cmd, fuse_file_info* fi, unsigned flags, size_t out_size) {
  auto node = file_node(fi);
  // Calls from 32-bit programs on a 64-bit kernel carry this flag. They are turned down and not
  // translated.
  if (flags & FUSE_IOCTL_COMPAT) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  if (!node || !node->present) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  const DeviceConfig& config = node->dev.config();
  auto reply_text = [&](const std::string& text) {
    // Like hidraw: copy up to the caller's length, NUL-terminated when it fits.
    size_t n = std::min(out_size, text.size() + 1);
    std::vector<char> out(n, '\0');
    std::memcpy(out.data(), text.data(), std::min(n, text.size()));
    fuse_reply_ioctl(req, static_cast<int>(n), out.data(), n);
  };
  if (cmd == HIDIOCGRDESCSIZE) {
    int size = static_cast<int>(config.descriptor.size());
    fuse_reply_ioctl(req, 0, &size, sizeof size);
  } else if (cmd == HIDIOCGRDESC) {
    auto rd = std::make_unique<hidraw_report_descriptor>();
    // The copy below writes into a fixed array inside the struct, so the size is capped at what
    // that array holds.
    rd->size = static_cast<uint32_t>(std::min<size_t>(config.descriptor.size(), HID_MAX_DESCRIPTOR_SIZE));
    std::memcpy(rd->value, config.descriptor.data(), rd->size);
    fuse_reply_ioctl(req, 0, rd.get(), std::min(out_size, sizeof *rd));
  } else if (cmd == HIDIOCGRAWINFO) {
    hidraw_devinfo info{};
    info.bustype = config.bus;
    // The kernel's struct has signed 16-bit fields, so an ID from 0x8000 up reads as negative. The
    // bits are unchanged, and the reader has to convert back to unsigned.
    info.vendor = static_cast<__s16>(config.vendor_id);
    info.product = static_cast<__s16>(config.product_id);
    fuse_reply_ioctl(req, 0, &info, sizeof info);
  } else if ((cmd & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT)) == (HIDIOCGRAWNAME(0) & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT))) {
    reply_text(config.manufacturer.empty() ? config.product : config.manufacturer + " " + config.product);
  } else if ((cmd & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT)) == (HIDIOCGRAWUNIQ(0) & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT))) {
    reply_text(config.serial);
  } else if ((cmd & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT)) == (HIDIOCGRAWPHYS(0) & ~(_IOC_SIZEMASK << _IOC_SIZESHIFT))) {
    // Must stay the same text as HID_PHYS in the uevent file written by write_sysfs(): inode 2
    // gives "usb-hidsim-2/input0" in both.
    reply_text("usb-hidsim-" + std::to_string(node->ino) + "/input0");
  } else {
    fuse_reply_err(req, ENOTTY);
  }
}

// ---- plug and unplug -----------------------------------------------------------

bool Server::write_sysfs(Node& node, std::string& error) {
  const DeviceConfig& config = node.dev.config();
  char hid_name[64];
  static unsigned sequence = 0;
  // For bus 3, vendor 0x1234, product 0x5678 and the first device of the run this gives
  // "0003:1234:5678.0001". The sequence number keeps two equal devices apart.
  std::snprintf(hid_name, sizeof hid_name, "%04X:%04X:%04X.%04X", config.bus, config.vendor_id, config.product_id,
                ++sequence & 0xFFFF);
  // Built from the inode, so it is unique for the whole run. Inode 2 gives the port "1-2" and the
  // interface directory "1-2:1.0" below it.
  const std::string port = "1-" + std::to_string(node.ino);
  // Stored before anything is created, so that unplug() can remove a tree that was only partly
  // written.
  node.usb_dir = sys_tree_ + "/" + port;
  const std::string iface = node.usb_dir + "/" + port + ":1.0";
  const std::string hid = iface + "/" + hid_name;
  const std::string raw = hid + "/hidraw/" + node.name;
  if (!platform::make_dirs(raw)) {
    error = "cannot create " + raw + ": " + std::strerror(errno);
    return false;
  }
  char buf[512];
  bool ok = true;
  if (config.usb) {
    // PRODUCT has no leading zeros, while idVendor and idProduct are padded to four digits: 0x5e
    // is "5e" here and "005e" in the file.
    std::snprintf(buf, sizeof buf, "DEVTYPE=usb_device\nPRODUCT=%x/%x/100\n", config.vendor_id, config.product_id);
    ok &= write_text(node.usb_dir + "/uevent", buf);
    std::snprintf(buf, sizeof buf, "%04x\n", config.vendor_id);
    ok &= write_text(node.usb_dir + "/idVendor", buf);
    std::snprintf(buf, sizeof buf, "%04x\n", config.product_id);
    ok &= write_text(node.usb_dir + "/idProduct", buf);
    // A USB device without a string descriptor has no file for it.
    if (!config.manufacturer.empty()) ok &= write_text(node.usb_dir + "/manufacturer", config.manufacturer + "\n");
    if (!config.product.empty()) ok &= write_text(node.usb_dir + "/product", config.product + "\n");
    if (!config.serial.empty()) ok &= write_text(node.usb_dir + "/serial", config.serial + "\n");
    ok &= write_text(iface + "/uevent", "DEVTYPE=usb_interface\nINTERFACE=3/0/0\n");
  }
  std::string name = config.manufacturer.empty() ? config.product : config.manufacturer + " " + config.product;
  std::snprintf(buf, sizeof buf,
                "DRIVER=hid-generic\nHID_ID=%04X:%08X:%08X\nHID_NAME=%s\nHID_PHYS=usb-hidsim-%lu/input0\n"
                "HID_UNIQ=%s\nMODALIAS=hid:b%04Xg0001v%08Xp%08X\n",
                config.bus, config.vendor_id, config.product_id, one_line(name).c_str(),
                static_cast<unsigned long>(node.ino), one_line(config.serial).c_str(), config.bus, config.vendor_id,
                config.product_id);
  ok &= write_text(hid + "/uevent", buf);
  ok &= write_text(hid + "/report_descriptor",
                   std::string(config.descriptor.begin(), config.descriptor.end()));
  std::snprintf(buf, sizeof buf, "MAJOR=240\nMINOR=%d\nDEVNAME=%s\n", node.number, node.name.c_str());
  ok &= write_text(raw + "/uevent", buf);
  // Relative to the hidrawN directory: two levels up, past "hidraw", is the HID device directory
  // with its uevent and report_descriptor.
  ok &= ::symlink("../..", (raw + "/device").c_str()) == 0;
  node.class_link = sys_dir_ + "/class/hidraw/" + node.name;
  ::unlink(node.class_link.c_str());
  // Counted from class/hidraw, two levels up is the sys directory. The part below sys_tree_ is cut
  // out of the full path, so the link holds wherever the root lies.
  const std::string rel = "../../devices/hidsim/usb1/" + raw.substr(sys_tree_.size() + 1);
  ok &= ::symlink(rel.c_str(), node.class_link.c_str()) == 0;
  if (!ok) error = "cannot write the sysfs tree under " + node.usb_dir + ": " + std::strerror(errno);
  return ok;
}

std::string Server::plug(const std::string& kind, const std::vector<std::string>& options, std::string& error) {
  DeviceConfig config;
  if (!make_config(kind, options, config, error)) return {};
  auto node = std::make_shared<Node>(std::move(config));
  if (!node->dev.summary().ok) {
    // Plugged all the same: the reader under test must cope with it.
    note("descriptor of the new device: %s", node->dev.summary().error.c_str());
  }
  // Only plugged devices block a number. One that was unplugged while open has given up its name,
  // and a new device may take it at once.
  auto taken = [&](int n) {
    for (auto& [ino, other] : nodes_)
      if (other->present && other->number == n) return true;
    return false;
  };
  // A number asked for by the options is refused when it is in use. Without one the search starts
  // at 0 and takes the first gap: with hidraw0 and hidraw2 plugged, the new device is hidraw1.
  if (node->dev.config().node >= 0) {
    if (taken(node->dev.config().node)) {
      error = "hidraw" + std::to_string(node->dev.config().node) + " is already plugged";
      return {};
    }
    node->number = node->dev.config().node;
  } else {
    while (taken(node->number)) ++node->number;
  }
  node->ino = next_ino_++;
  node->name = "hidraw" + std::to_string(node->number);
  // In the map before the link exists, because a program may follow the link as soon as it
  // appears, and lookup() must then find the node.
  nodes_[node->ino] = node;
  if (node->dev.config().sysfs && !write_sysfs(*node, error)) {
    // unplug() undoes whatever was set up so far and takes the node out of the map. The local
    // shared pointer keeps the object alive until it returns.
    unplug(*node);
    return {};
  }
  // The link comes last: whoever sees it appear finds the rest in place.
  node->dev_link = dev_dir_ + "/" + node->name;
  ::unlink(node->dev_link.c_str());
  if (::symlink((mount_dir_ + "/" + node->name).c_str(), node->dev_link.c_str()) != 0) {
    error = "cannot create " + node->dev_link + ": " + std::strerror(errno);
    unplug(*node);
    return {};
  }
  note("plugged %s (%s %04x/%04x)", node->name.c_str(), kind.c_str(), node->dev.config().vendor_id,
       node->dev.config().product_id);
  return node->name;
}

void Server::unplug(Node& node) {
  if (!node.present) return;
  // Cleared before anything else, so that later calls return at once and a poller woken below
  // finds the device gone.
  node.present = false;
  // The links go before the tree they lead to, the reverse of plug(), so that they do not dangle
  // while the tree is being removed.
  if (!node.dev_link.empty()) ::unlink(node.dev_link.c_str());
  if (!node.class_link.empty()) ::unlink(node.class_link.c_str());
  std::error_code ec;
  if (!node.usb_dir.empty()) std::filesystem::remove_all(node.usb_dir, ec);
  // Every held request must be answered now, as nothing else would end it. Readers get EIO and
  // writers ENODEV, the same errors that read() and write() give for a missing device.
  while (!node.reads.empty()) {
    fuse_reply_err(node.reads.front().req, EIO);
    node.reads.pop_front();
  }
  while (!node.writes.empty()) {
    fuse_reply_err(node.writes.front().req, ENODEV);
    node.writes.pop_front();
  }
  notify_polls(node);
  note("unplugged %s", node.name.c_str());
  auto keep = nodes_.find(node.ino);
  if (keep != nodes_.end() && node.open_files == 0) nodes_.erase(keep);  // may free `node`
}

std::shared_ptr<Node> Server::find_present(const std::string& which) {
  // Accepts the bare number as well: "3" and "hidraw3" name the same device.
  std::string name = which.rfind("hidraw", 0) == 0 ? which : "hidraw" + which;
  for (auto& [ino, node] : nodes_)
    if (node->present && node->name == name) return node;
  return nullptr;
}

// ---- control socket --------------------------------------------------------------

void Server::reply(int fd, const std::string& line) {
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    // The loop sends the rest after a partial send. MSG_NOSIGNAL turns a closed peer into an error
    // return instead of a SIGPIPE.
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; it is dropped on its next poll
    done += static_cast<size_t>(n);
  }
}

// Runs one command line. A string is the answer to send, while nullopt means check_waits() sends
// it, perhaps at a later time. The first word must exist, which process_lines() ensures by
// skipping empty lines.
std::optional<std::string> Server::command(Client& client, const std::vector<std::string>& a) {
  auto need = [&](size_t n, const char* usage) -> std::optional<std::string> {
    if (a.size() < n) return std::string("ERR usage: ") + usage;
    return std::nullopt;
  };
  const std::string& cmd = a[0];
  if (cmd == "ping") return std::string("OK hidsim");
  if (cmd == "quit") {
    running_ = false;
    return std::string("OK");
  }
  if (cmd == "list") {
    std::string out = "OK";
    for (auto& [ino, node] : nodes_)
      if (node->present) out += " " + node->name + ":" + kind_name(node->dev.config().kind);
    return out;
  }
  if (cmd == "plug") {
    if (auto e = need(2, "plug KIND [key=value ...]")) return e;
    std::string error;
    std::string name = plug(a[1], {a.begin() + 2, a.end()}, error);
    return name.empty() ? "ERR " + error : "OK " + name;
  }
  // The rest name a plugged device.
  static const char* const kDeviceCommands[] = {"unplug", "state", "input", "adapter-data", "adapter-version",
                                                "scan", "outputs", "wait-outputs", "stall"};
  // The name is checked before the device is looked up, so a mistyped command is reported as
  // unknown and not as a missing device.
  if (std::none_of(std::begin(kDeviceCommands), std::end(kDeviceCommands),
                   [&](const char* c) { return cmd == c; }))
    return "ERR unknown command \"" + cmd + "\"";
  if (a.size() < 2) return "ERR usage: " + cmd + " NODE ...";
  // This shared pointer keeps the device alive for the rest of the command, even when "unplug"
  // takes it out of the map.
  auto node = find_present(a[1]);
  if (!node) return "ERR no device " + a[1] + " is plugged";
  Node& n = *node;
  std::string error;
  auto queue_all = [&](const std::vector<Bytes>& reports) -> std::string {
    for (const Bytes& r : reports)
      if (!n.dev.queue_input(r, error)) return "ERR " + error;
    deliver(n);
    return "OK " + std::to_string(reports.size());
  };
  if (cmd == "unplug") {
    unplug(n);
    check_waits();
    return std::string("OK");
  }
  if (cmd == "state") {
    return "OK " + n.dev.state_text() + " open=" + std::to_string(n.open_files) +
           " reads=" + std::to_string(n.reads.size()) + " stall=" + (n.stalled ? "1" : "0") +
           " writes=" + std::to_string(n.writes.size()) +
           " polls=" + std::to_string(n.polls.size());
  }
  if (cmd == "stall") {
    if (auto e = need(3, "stall NODE 0|1")) return e;
    if (a[2] != "0" && a[2] != "1") return "ERR stall takes 0 or 1, not \"" + a[2] + "\"";
    n.stalled = a[2] == "1";
    if (!n.stalled) {
      // Held writes complete in their order, then pollers learn of the room.
      while (!n.writes.empty()) {
        // Moved out before the pop, which destroys the queue's element. The request and the report
        // are both still needed afterwards.
        PendingWrite w = std::move(n.writes.front());
        n.writes.pop_front();
        take_output(n, w.report);
        fuse_reply_write(w.req, w.report.size());
      }
      notify_polls(n);
      // Comes after all held writes, since each of them may have queued answers. They go out to
      // blocked readers together, and check_waits() then counts the new output reports.
      deliver(n);
      check_waits();
    }
    return std::string("OK");
  }
  if (cmd == "input") {
    if (auto e = need(3, "input NODE DATA")) return e;
    Bytes r;
    if (!parse_data(a[2], r)) return "ERR bad data \"" + a[2] + "\"";
    return queue_all({r});
  }
  if (cmd == "adapter-data") {
    if (auto e = need(3, "adapter-data NODE DATA [cts=0|1] [dsr=0|1]")) return e;
    Bytes payload;
    if (!parse_data(a[2], payload)) return "ERR bad data \"" + a[2] + "\"";
    uint8_t control = 0;
    for (size_t i = 3; i < a.size(); ++i) {
      // Each option sets one bit in the control byte, so cts=1 with dsr=1 gives 0x30. The "=0"
      // forms are accepted but change nothing, as the byte starts at 0.
      if (a[i] == "cts=1") control |= 0x10;
      else if (a[i] == "dsr=1") control |= 0x20;
      else if (a[i] != "cts=0" && a[i] != "dsr=0") return "ERR unknown option \"" + a[i] + "\"";
    }
    return queue_all(adapter_data_reports(n.dev.input_length(), control, payload));
  }
  if (cmd == "adapter-version") {
    unsigned long command = 0x23;
    if (a.size() > 2 && !parse_number(a[2], 0xFF, command)) return "ERR bad command byte \"" + a[2] + "\"";
    if (n.dev.input_length() < 33) return std::string("ERR input reports too short for a version request");
    return queue_all({adapter_version_request(n.dev.input_length(), static_cast<uint8_t>(command))});
  }
  if (cmd == "scan") {
    if (auto e = need(3, "scan NODE DATA")) return e;
    Bytes scan;
    if (!parse_data(a[2], scan)) return "ERR bad data \"" + a[2] + "\"";
    // Only two layouts are used here. Each kind other than Xenon, whatever it is, gets the second
    // one.
    Kind kind = n.dev.config().kind == Kind::Xenon ? Kind::Xenon : Kind::Newland;
    uint8_t id = n.dev.input_report_id() ? n.dev.input_report_id() : 0;
    return queue_all(scanner_reports(kind, n.dev.input_length(), id, scan));
  }
  if (cmd == "outputs") {
    // The count is read into the answer before take_outputs() is called, so it tells how many
    // reports follow in hex.
    std::string out = "OK " + std::to_string(n.dev.outputs_waiting());
    for (const Bytes& r : n.dev.take_outputs()) out += " " + to_hex(r);
    return out;
  }
  if (cmd == "wait-outputs") {
    if (auto e = need(3, "wait-outputs NODE COUNT [TIMEOUT_MS]")) return e;
    unsigned long count = 0, ms = 5000;
    if (!parse_number(a[2], 1u << 30, count)) return "ERR bad count \"" + a[2] + "\"";
    if (a.size() > 3 && !parse_number(a[3], 600000, ms)) return "ERR bad timeout \"" + a[3] + "\"";
    // COUNT is compared with outputs_seen(), not with the reports still waiting to be fetched.
    // Without a timeout argument the deadline is 5 seconds away.
    waits_.push_back({client.fd.get(), node, count, Clock::now() + std::chrono::milliseconds(ms)});
    // Must be set before check_waits(), which clears it again when the count has already been
    // reached. The other way round, the client would stay blocked after its answer.
    client.waiting = true;
    check_waits();
    return std::nullopt;  // answered by check_waits
  }
  return "ERR unknown command \"" + cmd + "\"";
}

void Server::check_waits() {
  auto now = Clock::now();
  for (size_t i = 0; i < waits_.size();) {
    Wait& w = waits_[i];
    std::string line;
    // The count is tested first, so a device that gave enough output and was then unplugged, or a
    // deadline passed in the same moment, still counts as success.
    if (w.node->dev.outputs_seen() >= w.count) {
      line = "OK " + std::to_string(w.node->dev.outputs_seen());
    } else if (!w.node->present) {
      line = "ERR " + w.node->name + " was unplugged";
    } else if (now >= w.deadline) {
      line = "ERR timeout: " + std::to_string(w.node->dev.outputs_seen()) + " output report(s) seen";
    }
    if (line.empty()) {
      ++i;
      continue;
    }
    // Copied first, because the erase below invalidates the reference w. The wait has to be gone
    // before process_lines() runs, as that may add waits or come back into this function.
    int fd = w.fd;
    waits_.erase(waits_.begin() + static_cast<long>(i));
    reply(fd, line);
    for (auto& c : clients_) {
      if (c->fd.get() == fd) {
        c->waiting = false;
        process_lines(*c);
        break;
      }
    }
    i = 0;  // process_lines may have added or answered waits
  }
}

void Server::process_lines(Client& client) {
  // Stops at a pending wait-outputs and leaves the rest of the buffer for check_waits() to resume.
  // After "quit" the remaining lines are not run.
  while (!client.waiting && running_) {
    size_t nl = client.in.find('\n');
    if (nl == std::string::npos) return;
    std::string line = client.in.substr(0, nl);
    // Taken off the buffer before the command runs: wait-outputs can re-enter this function for
    // the same client, and the line would then run twice.
    client.in.erase(0, nl + 1);
    std::vector<std::string> args;
    std::string error;
    if (!tokenize(line, args, error)) {
      reply(client.fd.get(), "ERR " + error);
      continue;
    }
    if (args.empty()) continue;
    if (auto answer = command(client, args)) reply(client.fd.get(), *answer);
  }
}

void Server::accept_client() {
  platform::UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  auto c = std::make_unique<Client>();
  c->fd = std::move(fd);
  clients_.push_back(std::move(c));
}

void Server::serve_client(Client& client) {
  char buf[4096];
  ssize_t n = ::recv(client.fd.get(), buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return;
    // An empty descriptor marks the client as gone. The object stays in the list, because loop()
    // is still walking it, and is removed at the end of the round.
    client.fd.reset();
    return;
  }
  client.in.append(buf, static_cast<size_t>(n));
  // Caps what one client can pile up at 1 MiB, counting complete lines that are held back behind a
  // wait-outputs.
  if (client.in.size() > (1u << 20)) {
    reply(client.fd.get(), "ERR line too long");
    client.fd.reset();
    return;
  }
  process_lines(client);
}

// ---- start, loop, stop --------------------------------------------------------------

void Server::clean_stale() {
  // A killed earlier run may have left its mount, links and tree behind.
  std::ifstream mounts("/proc/mounts");
  std::string dev, dir, rest;
  // Takes the first two fields, device and mount point, and lets getline drop the rest of the
  // line.
  while (mounts >> dev >> dir && std::getline(mounts, rest)) {
    std::string unescaped;
    for (size_t i = 0; i < dir.size(); ++i) {
      // The kernel writes blanks in mount points as a backslash and three octal digits: "\040" is
      // octal 40, or 32, a space. Without this a path with a space would not compare equal.
      if (dir[i] == '\\' && i + 3 < dir.size()) {
        unescaped.push_back(static_cast<char>(std::stoi(dir.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        unescaped.push_back(dir[i]);
      }
    }
    if (unescaped == mount_dir_ && ::umount2(mount_dir_.c_str(), MNT_DETACH) == 0)
      note("removed a stale mount at %s", mount_dir_.c_str());
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dev_dir_, ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    // Only links that lead into our own mount are removed, so other entries in the directory are
    // left alone.
    if (!lec && target.string().rfind(mount_dir_ + "/", 0) == 0) ::unlink(e.path().c_str());
  }
  for (const auto& e : std::filesystem::directory_iterator(sys_dir_ + "/class/hidraw", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    // These links are relative, so they are recognised by a part of their target and not by how it
    // begins.
    if (!lec && target.string().find("devices/hidsim/") != std::string::npos) ::unlink(e.path().c_str());
  }
  std::filesystem::remove_all(sys_tree_, ec);
}

bool Server::setup() {
  std::string base = platform::root_path("run/hidsim");
  dev_dir_ = platform::root_path("dev");
  sys_dir_ = platform::root_path("sys");
  for (const std::string& d : {base, dev_dir_, sys_dir_ + "/class/hidraw"}) {
    if (!platform::make_dirs(d)) {
      note("cannot create %s: %s", d.c_str(), std::strerror(errno));
      return false;
    }
  }
  // The dev/ links point at the mount by absolute path, whatever the root.
  char resolved[PATH_MAX];
  if (::realpath(base.c_str(), resolved)) base = resolved;
  mount_dir_ = base + "/fs";
  control_path_ = base + "/control";
  sys_tree_ = sys_dir_ + "/devices/hidsim/usb1";
  ::chmod(base.c_str(), 0700);  // the control socket plugs devices: root only

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since the copy below needs one more byte for the closing NUL.
  if (control_path_.size() >= sizeof addr.sun_path) {
    note("control socket path too long: %s", control_path_.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, control_path_.c_str(), control_path_.size() + 1);
  {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting tells a running server from a leftover socket file, which refuses the connection.
    // A leftover has to be removed, because bind fails on an existing path.
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      note("another hidsim serves %s", control_path_.c_str());
      return false;
    }
    ::unlink(control_path_.c_str());
  }
  clean_stale();  // before touching the mount point: a dead mount fails every stat
  for (const std::string& d : {mount_dir_, sys_tree_}) {
    if (!platform::make_dirs(d)) {
      note("cannot create %s: %s", d.c_str(), std::strerror(errno));
      return false;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocked so that the signals wait for the signalfd and show up in the poll loop as ordinary
  // input. With the default action they would end the process and leave the mount and links
  // behind.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  signal_fd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd_) {
    note("signalfd: %s", std::strerror(errno));
    return false;
  }

  static fuse_lowlevel_ops ops{};
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.release = op_release;
  ops.read = op_read;
  ops.write = op_write;
  ops.poll = op_poll;
  ops.ioctl = op_ioctl;
  std::vector<std::string> argv_s = {"hidsim", "-o", "fsname=hidsim,subtype=hidsim"};
  // Without this option only the mounting user can reach a FUSE file system. Other users than root
  // may not set it unless the system's FUSE configuration allows it.
  if (geteuid() == 0) argv_s.back() += ",allow_other";
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  se_ = fuse_session_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!se_) {
    note("cannot start the FUSE session");
    return false;
  }
  if (fuse_session_mount(se_, mount_dir_.c_str()) != 0) {
    note("cannot mount %s (is /dev/fuse there, and are we root?)", mount_dir_.c_str());
    // Destroyed and cleared here so that shutdown() does not try to unmount something that was
    // never mounted.
    fuse_session_destroy(se_);
    se_ = nullptr;
    return false;
  }

  listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The mode is set between bind and listen. No client can connect before listen, so the socket
  // does not accept anyone while it has wider permissions.
  if (!listen_fd_ || ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(control_path_.c_str(), 0600) != 0 || ::listen(listen_fd_.get(), 16) != 0) {
    note("cannot listen on %s: %s", control_path_.c_str(), std::strerror(errno));
    return false;
  }
  note("serving %s, control %s", mount_dir_.c_str(), control_path_.c_str());
  return true;
}

void Server::loop() {
  fuse_buf fbuf{};
  const int fuse_fd = fuse_session_fd(se_);
  while (running_) {
    // The first three places are fixed, since the code below uses them by index. Clients start at
    // 3.
    std::vector<pollfd> fds = {{signal_fd_.get(), POLLIN, 0}, {fuse_fd, POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
    for (auto& c : clients_) fds.push_back({c->fd.get(), POLLIN, 0});
    int timeout = -1;
    if (!waits_.empty()) {
      auto next = std::min_element(waits_.begin(), waits_.end(),
                                   [](const Wait& x, const Wait& y) { return x.deadline < y.deadline; })
                      ->deadline;
      // The cast rounds down, so 1 ms is added: with 0.4 ms left the timeout would be 0, and the
      // loop would spin until the deadline. A deadline already passed is clamped to 0 and poll
      // returns at once.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 600000));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      note("poll: %s", std::strerror(errno));
      break;
    }
    if (fds[0].revents) {
      signalfd_siginfo si;
      if (::read(signal_fd_.get(), &si, sizeof si) > 0) note("signal %u: stopping", si.ssi_signo);
      running_ = false;
      break;
    }
    if (fds[1].revents) {
      int res = fuse_session_receive_buf(se_, &fbuf);
      // Nothing was received and the session is still good, so the round simply goes on.
      if (res == -EINTR || res == -EAGAIN) {
      } else if (res <= 0) {
        note("the file system was unmounted from outside");
        break;
      } else {
        fuse_session_process_buf(se_, &fbuf);
      }
      if (fuse_session_exited(se_)) break;
    }
    if (fds[2].revents & POLLIN) accept_client();
    // The list was made before accept_client(), so a client accepted in this round is served in
    // the next. Clients are matched by descriptor, as one closed meanwhile no longer matches.
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      for (auto& c : clients_)
        if (c->fd.get() == fds[i].fd) serve_client(*c);
    }
    // Waits of closed clients must go before the next accept, which could hand the same descriptor
    // number to a new client and send it someone else's answer.
    for (auto it = waits_.begin(); it != waits_.end();) {
      bool gone = std::none_of(clients_.begin(), clients_.end(),
                               [&](const auto& c) { return c->fd.get() == it->fd; });
      it = gone ? waits_.erase(it) : it + 1;
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c->fd; }),
                   clients_.end());
    // Needed even when no device changed, because this is where waits that reached their deadline
    // get their timeout reply.
    check_waits();
  }
  // libfuse allocates this buffer on the first receive and reuses it for later ones, and the
  // caller has to free it.
  std::free(fbuf.mem);
}

void Server::shutdown() {
  // Copied first, because unplug() erases from nodes_ and would break a loop running over that
  // map.
  std::vector<std::shared_ptr<Node>> all;
  for (auto& [ino, node] : nodes_) all.push_back(node);
  // Has to happen while the session still exists, since unplug() answers the held reads and writes
  // and notifies pollers through it.
  for (auto& node : all) unplug(*node);
  clients_.clear();
  waits_.clear();
  if (listen_fd_) {
    listen_fd_.reset();
    ::unlink(control_path_.c_str());
  }
  if (se_) {
    for (auto& [ino, node] : nodes_) notify_polls(*node);
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
    se_ = nullptr;
  }
  nodes_.clear();
  files_.clear();
  signal_fd_.reset();
  std::error_code ec;
  std::filesystem::remove_all(sys_tree_, ec);
  note("stopped");
}

int Server::run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Needs a value after it: "--root" as the last argument falls through to the unknown-argument
    // error.
    if (arg == "--root" && i + 1 < argc) {
      ::setenv("KOLVANE_ROOT", argv[++i], 1);
    } else if (arg == "--version") {
      return platform::print_program_version("hidsim");
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: hidsim [--root DIR] | --version\n"
                  "Serves simulated hidraw nodes below KOLVANE_ROOT (or DIR); see README.md.\n");
      return 0;
    } else {
      note("unknown argument \"%s\" (try --help)", arg.c_str());
      return 2;
    }
  }
  g_server = this;
  bool ok = setup();
  if (ok) loop();
  shutdown();
  // A stop by signal or "quit" ends with 0, a failed start with 1, and a bad argument has already
  // returned 2.
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace hidsim

int main(int argc, char** argv) {
  hidsim::Server server;
  return server.run(argc, argv);
}
