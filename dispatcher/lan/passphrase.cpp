/*
 * Finds the passphrase for a port and reports doubtful storage. LoadPassphrase asks the port's
 * section first and the service section second, and the first one with either entry decides. A
 * file entry goes before inline text in the same section. The form check at the end only warns, so
 * a text of another form is still handed out.
 */
#include "dispatcher/lan/passphrase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/config/text.h"

namespace crypto {

// Index 9 is the tenth character. The loop takes bytes as unsigned, so those of 0x80 and above, as
// in UTF-8 letters, fail the upper bound.
bool PassphraseHasDeviceForm(const std::string& text) {
  if (text.size() != 17 || text[9] != ':') return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

namespace {

bool ReadPassphraseFile(const std::string& path, std::string& out) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. The later checks use fstat on
  // this descriptor, so they describe the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    log_write(LOG_LEVEL_ERROR, "Passphrase file %s cannot be opened: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log_write(LOG_LEVEL_ERROR, "Passphrase file %s is not a regular file", path.c_str());
    ::close(fd);
    return false;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    log_write(LOG_LEVEL_WARN,
              "Passphrase file %s is readable by group or others (mode %04o); make it readable by root only "
              "(chmod 600)",
              path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    log_write(LOG_LEVEL_WARN, "Passphrase file %s is owned by uid %u, not by root", path.c_str(),
              static_cast<unsigned>(st.st_uid));
  char buf[256];
  std::string content;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() < 4096) content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::memset(buf, 0, sizeof buf);
  // Without a line end this is npos and the whole content counts. "abc\r\nxyz" gives "abc"; blanks
  // within the line stay part of the passphrase.
  const size_t end = content.find_first_of("\r\n");
  out = content.substr(0, end);
  if (out.empty()) {
    log_write(LOG_LEVEL_ERROR, "Passphrase file %s holds no passphrase on its first line", path.c_str());
    return false;
  }
  return true;
}

// The configuration is usually 0644: a passphrase written in it is readable
// by every user.
void WarnIfInlineReadable(const c_config& config, const std::string& section) {
  struct stat st {};
  if (::stat(config.path().c_str(), &st) != 0) return;
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    log_write(LOG_LEVEL_WARN,
              "Passphrase of section [%s] is written in %s, which is readable by group or others (mode %04o); "
              "move it to a passphrase_file readable by root only (chmod 600)",
              section.c_str(), config.path().c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

bool LoadPassphrase(const c_config& config, const std::string& section, std::string& out) {
  out.clear();
  for (const std::string& s : {section, std::string(kServiceSection)}) {
    const std::string file = text::trim(config.get_string(s, "passphrase_file"));
    const std::string inline_text = config.get_string(s, "passphrase");
    if (file.empty() && inline_text.empty()) continue;
    if (!file.empty()) {
      // A named file that fails ends the search: neither the inline text nor the service section
      // is tried instead.
      if (!ReadPassphraseFile(file, out)) return false;
    } else {
      out = inline_text;
      WarnIfInlineReadable(config, s);
    }
    if (!PassphraseHasDeviceForm(out))
      log_write(LOG_LEVEL_WARN,
                "Passphrase of section [%s] is not 17 printable characters with a colon as the tenth; the LAN "
                "device must hold the same text",
                s.c_str());
    return true;
  }
  return false;
}

}  // namespace crypto
