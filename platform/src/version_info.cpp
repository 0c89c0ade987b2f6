/*
 * Reads a version from an ELF note, either in the running program's memory or in a file on disk,
 * and gives it out as numbers and text. Both ways walk the note segments through find_version_note
 * and end in finish, which replaces the reader's whole state. A note of ours that is malformed
 * ends the search with its own status, while foreign notes are passed over.
 */
#include "platform/version_info.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kolvane_version.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

// The note's identity, shared with the generated version_note.c.
constexpr char kNoteName[] = KOLVANE_NOTE_NAME;
constexpr uint32_t kNoteType = KOLVANE_NOTE_TYPE;
constexpr size_t kDescSize = 16;  // file and product version, 4 x uint16 each
// A note segment of ours is a few hundred bytes; anything larger is not read.
constexpr size_t kMaxSegment = 64 * 1024;

// Rounds up to a multiple of a: with a = 4, 5 becomes 8, 8 stays 8 and 0 stays 0.
size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

std::string numbers_text(const VersionReader::Numbers& n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", n[0], n[1], n[2], n[3]);
  return buf;
}

// pread may deliver less than asked, so it is repeated from where it stopped. A file that ends
// before size bytes counts as a failure.
bool pread_all(int fd, void* buf, size_t size, off_t offset) {
  char* p = static_cast<char*>(buf);
  while (size) {
    ssize_t n = ::pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The status set here remains if no object is reported at all. desc is filled only together with
// E_OK.
struct SelfSearch {
  VersionStatus status = VersionStatus::E_UNABLE_TO_LOAD_RESOURCE_VS_VERSION_INFO;
  unsigned char desc[kDescSize];
};

// The first object dl_iterate_phdr reports is the program itself.
int search_self(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<SelfSearch*>(data);
  s->status = VersionStatus::E_VS_VERSION_INFO_NOT_FOUND;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    // The header holds the address the program was linked for; adding the load offset gives where
    // the segment really is.
    const auto* seg = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* desc = nullptr;
    VersionStatus st = find_version_note(seg, ph.p_memsz, ph.p_align == 8 ? 8 : 4, &desc);
    // A program may have several note segments, so one without our note does not end the search.
    if (st == VersionStatus::E_VS_VERSION_INFO_NOT_FOUND) continue;
    s->status = st;
    if (desc) std::memcpy(s->desc, desc, kDescSize);
    break;
  }
  return 1;  // only the program
}

}  // namespace

const char* version_status_text(int code) {
  // Indexed by the status value, so the order has to follow VersionStatus.
  static const char* const kTexts[] = {
      "E_OK",
      "E_VS_VERSION_INFO_NOT_FOUND",
      "E_UNABLE_TO_LOAD_RESOURCE_VS_VERSION_INFO",
      "E_UNABLE_TO_GET_VS_VERSION_INFO_DATA",
      "E_UNABLE_TO_GET_VERSION_INFO",
      "E_UNABLE_TO_LOAD_VERSION_INFO_FUNCTIONS",
      "E_UNABLE_TO_GET_FILE_VERSION_INFO_SIZE",
      "E_UNABLE_TO_GET_FILE_VERSION_INFO",
  };
  if (code < 0 || code >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return "";
  return kTexts[code];
}

// On E_OK desc points into data and is good only as long as data is; otherwise it is null.
VersionStatus find_version_note(const unsigned char* data, size_t size, size_t align, const unsigned char** desc) {
  *desc = nullptr;
  size_t pos = 0;
  // A note begins with three 4-byte words. pos is compared first because it can lie past the end
  // when the last note's padding is absent, and the subtraction would then wrap.
  while (pos <= size && size - pos >= 12) {
    uint32_t hdr[3];
    std::memcpy(hdr, data + pos, sizeof hdr);
    const uint32_t namesz = hdr[0], descsz = hdr[1], type = hdr[2];
    // With align 4, a note at 0 with a name of 5 bytes and a descriptor of 16 has its name at 12,
    // its descriptor at 20 and the next note at 36.
    size_t name_at = pos + 12;
    size_t desc_at = name_at + align_up(namesz, align);
    size_t next = desc_at + align_up(descsz, align);
    if (namesz > size || descsz > size || desc_at > size || desc_at + descsz > size) break;  // truncated
    // The size of the array counts the terminating zero, as the name size in a note does.
    // Comparing the lengths first keeps memcmp inside the name.
    bool ours = namesz == sizeof kNoteName && std::memcmp(data + name_at, kNoteName, sizeof kNoteName) == 0 &&
                type == kNoteType;
    if (ours) {
      // An empty descriptor and one of the wrong length are told apart by their status; neither is
      // handed out.
      if (descsz == 0) return VersionStatus::E_UNABLE_TO_GET_VS_VERSION_INFO_DATA;
      if (descsz != kDescSize) return VersionStatus::E_UNABLE_TO_GET_VERSION_INFO;
      *desc = data + desc_at;
      return VersionStatus::E_OK;
    }
    if (next <= pos) break;
    pos = next;
  }
  return VersionStatus::E_VS_VERSION_INFO_NOT_FOUND;
}

// Everything is cleared first, so a failed read does not leave the version of an earlier one
// behind.
int VersionReader::finish(VersionStatus status, const unsigned char* desc) {
  file_ = {};
  product_ = {};
  file_text_.clear();
  product_text_.clear();
  status_ = static_cast<int>(status);
  if (status == VersionStatus::E_OK && desc) {
    // The first 8 bytes are the file version, the last 8 the product version, copied in the
    // machine's own byte order. On a little-endian machine the bytes 1 0 2 0 3 0 4 0 give 1.2.3.4.
    std::memcpy(file_.data(), desc, 8);
    std::memcpy(product_.data(), desc + 8, 8);
    file_text_ = numbers_text(file_);
    product_text_ = numbers_text(product_);
  }
  return status_;
}

int VersionReader::read_version(const char* path) {
  if (!path) {
    // Without a path the running program's own mapped note is searched, so no file is opened.
    SelfSearch s;
    dl_iterate_phdr(search_self, &s);
    return finish(s.status, s.status == VersionStatus::E_OK ? s.desc : nullptr);
  }

  // A file that cannot be opened, is no ELF file of ours or carries no note
  // has no version information to size (6); a read failing after that is 7.
  constexpr VersionStatus kNoInfo = VersionStatus::E_UNABLE_TO_GET_FILE_VERSION_INFO_SIZE;
  constexpr VersionStatus kReadFailed = VersionStatus::E_UNABLE_TO_GET_FILE_VERSION_INFO;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return finish(kNoInfo);
  Elf64_Ehdr eh;
  if (!pread_all(fd.get(), &eh, sizeof eh, 0)) return finish(kNoInfo);
  // The entry size has to match because the program header table is read straight into an array of
  // Elf64_Phdr below.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0)
    return finish(kNoInfo);
  std::vector<Elf64_Phdr> phdrs(eh.e_phnum);
  if (!pread_all(fd.get(), phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr), static_cast<off_t>(eh.e_phoff)))
    return finish(kReadFailed);
  for (const Elf64_Phdr& ph : phdrs) {
    // The size comes from the file, so the limit also keeps a damaged header from asking for a
    // huge buffer.
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > kMaxSegment) continue;
    std::vector<unsigned char> seg(ph.p_filesz);
    if (!pread_all(fd.get(), seg.data(), seg.size(), static_cast<off_t>(ph.p_offset))) return finish(kReadFailed);
    const unsigned char* desc = nullptr;
    VersionStatus st = find_version_note(seg.data(), seg.size(), ph.p_align == 8 ? 8 : 4, &desc);
    // desc points into seg, which ends with this round; finish copies the numbers out before that.
    if (st != VersionStatus::E_VS_VERSION_INFO_NOT_FOUND) return finish(st, desc);
  }
  return finish(kNoInfo);
}

// The result suits an exit code: 0 with the product version on standard output, 1 with the status
// name on standard error.
int print_program_version(const char* program) {
  VersionReader reader;
  if (reader.read_version() != 0) {
    std::fprintf(stderr, "%s: version unknown (%s)\n", program, reader.status_text());
    return 1;
  }
  std::printf("%s %s\n", program, reader.product_version_text().c_str());
  return 0;
}

}  // namespace platform
