/*
 * Extracts a property list stored in a section of an ELF executable and can parse it into a
 * dictionary. The byte reader checks the header, loads the section table and its name table, then
 * walks the sections until one bears the wanted name. Offsets and sizes taken from the file are
 * tested against its length before buffers are sized by them. The parsing function builds on the
 * byte reader and folds its failures into the same empty result.
 */
#include "Platform/Launchd/embedded_info_plist.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace nv::launchd {
namespace {

constexpr uint64_t kMaxSection = 64 * 1024;  // a property list of a few keys

// [offset, offset + length) lies within a file of `size` bytes (without overflow).
bool within(uint64_t offset, uint64_t length, uint64_t size) {
  // Testing offset first keeps the subtraction from wrapping. With offset 10, length 2^64 - 5 and
  // size 100, a plain sum would wrap to 5 and pass; here length is compared with 90 and fails.
  return offset <= size && length <= size - offset;
}

template <typename T>
bool readAt(std::ifstream& in, std::streamoff at, T* out, size_t count = 1) {
  in.seekg(at);
  in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(sizeof(T) * count));
  return static_cast<size_t>(in.gcount()) == sizeof(T) * count;
}

}  // namespace

std::optional<std::string> embeddedInfoPlistBytes(const std::filesystem::path& executable) {
  std::ifstream in(executable, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(end);
  Elf64_Ehdr header{};
  // The table is read straight into Elf64_Shdr objects, so the entry size must match exactly.
  // Requiring e_shstrndx < e_shnum keeps the later index into sections in range.
  if (!readAt(in, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  if (!within(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr), size))
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!readAt(in, std::streamoff(header.e_shoff), sections.data(), sections.size()))
    return std::nullopt;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (!within(names.sh_offset, names.sh_size, size)) return std::nullopt;
  std::string nameTable(names.sh_size, '\0');
  if (!readAt(in, std::streamoff(names.sh_offset), nameTable.data(), nameTable.size()))
    return std::nullopt;
  for (const Elf64_Shdr& s : sections) {
    // An offset past the table would start strcmp outside the string. Inside it, c_str() supplies
    // a final NUL even if the table lacks one.
    if (s.sh_name >= nameTable.size()) continue;
    if (std::strcmp(nameTable.c_str() + s.sh_name, kInfoPlistSection) != 0) continue;
    if (s.sh_type == SHT_NOBITS || s.sh_size > kMaxSection || !within(s.sh_offset, s.sh_size, size))
      return std::nullopt;
    std::string bytes(s.sh_size, '\0');
    if (!readAt(in, std::streamoff(s.sh_offset), bytes.data(), bytes.size())) return std::nullopt;
    // The section holds a C string: its terminator is no part of the list.
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
  }
  return std::nullopt;
}

std::optional<nv::plist::Dictionary> embeddedInfoPlist(const std::filesystem::path& executable) {
  const std::optional<std::string> bytes = embeddedInfoPlistBytes(executable);
  if (!bytes) return std::nullopt;
  std::optional<nv::plist::Value> value = nv::plist::parse(*bytes);
  const nv::plist::Dictionary* d = value ? value->get<nv::plist::Dictionary>() : nullptr;
  if (d == nullptr) return std::nullopt;
  // d points into the local value, so the dictionary is returned as a copy.
  return *d;
}

}  // namespace nv::launchd
