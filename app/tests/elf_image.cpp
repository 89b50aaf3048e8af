/*
 * Loads an ELF file whole and answers questions from its bytes: where a dynamic symbol lies, and
 * which number, pointer or text is stored at a virtual address. load checks the identification and
 * the header entry sizes once, and the later lookups rely on that. Reads by address use
 * file_offset, which finds the place in the file through the PT_LOAD segments, but read_pointer
 * looks at the relocations first. To follow an exported string pointer, take the symbol's address
 * to read_pointer and its result to read_c_string.
 */
#include "app/tests/elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace quenda::testing {
namespace {

// Both types mean load base plus addend, so with the base taken as 0 the addend is itself the
// virtual address that the pointer refers to.
constexpr unsigned r_x86_64_relative = 8;
constexpr unsigned r_aarch64_relative = 1027;

template <class T>
std::optional<T> read_struct(const std::vector<unsigned char>& bytes, std::uint64_t offset) {
  // The first test keeps the subtraction from wrapping. With 100 bytes and a T of 8, offset 92 is
  // read and offset 96 is refused, as only 4 bytes are left.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  // Copied rather than cast in place, because the offset need not be aligned for T.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::optional<Elf64_Ehdr> header(const std::vector<unsigned char>& bytes) { return read_struct<Elf64_Ehdr>(bytes, 0); }

std::optional<Elf64_Shdr> section(const std::vector<unsigned char>& bytes, unsigned index) {
  auto ehdr = header(bytes);
  if (!ehdr || index >= ehdr->e_shnum) return std::nullopt;
  return read_struct<Elf64_Shdr>(bytes, ehdr->e_shoff + std::uint64_t{index} * ehdr->e_shentsize);
}

}  // namespace

rt::Expected<ElfImage, std::string> ElfImage::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return rt::unexpected("cannot open " + path);
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto ehdr = header(bytes);
  if (!ehdr || std::memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0) return rt::unexpected(path + " is not an ELF file");
  if (ehdr->e_ident[EI_CLASS] != ELFCLASS64 || ehdr->e_ident[EI_DATA] != ELFDATA2LSB)
    return rt::unexpected(path + " is not a little-endian ELF64 file");
  // file_offset steps through the program headers by sizeof(Elf64_Phdr), which lands on the
  // entries only if the file uses that size.
  if (ehdr->e_shentsize != sizeof(Elf64_Shdr) || ehdr->e_phentsize != sizeof(Elf64_Phdr))
    return rt::unexpected(path + " has unexpected header sizes");
  return ElfImage(std::move(bytes));
}

std::optional<ElfImage::Symbol> ElfImage::dynamic_symbol(std::string_view name) const {
  auto ehdr = header(bytes_);
  for (unsigned i = 0; i < ehdr->e_shnum; ++i) {
    auto symbols = section(bytes_, i);
    if (!symbols || symbols->sh_type != SHT_DYNSYM || symbols->sh_entsize != sizeof(Elf64_Sym)) continue;
    auto strings = section(bytes_, symbols->sh_link);
    if (!strings) return std::nullopt;
    for (std::uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols->sh_size; offset += sizeof(Elf64_Sym)) {
      auto symbol = read_struct<Elf64_Sym>(bytes_, symbols->sh_offset + offset);
      if (!symbol || symbol->st_name >= strings->sh_size) continue;
      std::uint64_t name_offset = strings->sh_offset + symbol->st_name;
      if (name_offset >= bytes_.size()) continue;
      const char* text = reinterpret_cast<const char*>(bytes_.data() + name_offset);
      // strnlen stops at the end of the file when no NUL comes first.
      if (std::string_view(text, strnlen(text, bytes_.size() - name_offset)) != name) continue;
      // A symbol the file merely imports is found as well, with defined false, so the caller has
      // to look at that flag.
      return Symbol{symbol->st_value, symbol->st_size, ELF64_ST_TYPE(symbol->st_info),
                    ELF64_ST_BIND(symbol->st_info), symbol->st_shndx != SHN_UNDEF};
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ElfImage::file_offset(std::uint64_t address, std::uint64_t size) const {
  auto ehdr = header(bytes_);
  for (unsigned i = 0; i < ehdr->e_phnum; ++i) {
    auto segment = read_struct<Elf64_Phdr>(bytes_, ehdr->e_phoff + std::uint64_t{i} * sizeof(Elf64_Phdr));
    if (!segment || segment->p_type != PT_LOAD) continue;
    // Written with differences so that no sum can overflow. For a segment at 0x1000 with 0x200
    // bytes stored at offset 0x3000, address 0x11fc with size 4 gives 0x31fc, while size 8 does
    // not fit. Zero-filled memory beyond p_filesz, such as .bss, has no place in the file and
    // gives nothing.
    if (address < segment->p_vaddr || address - segment->p_vaddr > segment->p_filesz ||
        segment->p_filesz - (address - segment->p_vaddr) < size)
      continue;
    return segment->p_offset + (address - segment->p_vaddr);
  }
  return std::nullopt;
}

rt::Expected<std::uint32_t, std::string> ElfImage::read_u32(std::uint64_t address) const {
  auto offset = file_offset(address, sizeof(std::uint32_t));
  if (!offset) return rt::unexpected(std::string("address not stored in the file"));
  return *read_struct<std::uint32_t>(bytes_, *offset);
}

rt::Expected<std::uint64_t, std::string> ElfImage::read_pointer(std::uint64_t address) const {
  auto ehdr = header(bytes_);
  for (unsigned i = 0; i < ehdr->e_shnum; ++i) {
    auto relocations = section(bytes_, i);
    if (!relocations || relocations->sh_type != SHT_RELA || relocations->sh_entsize != sizeof(Elf64_Rela)) continue;
    for (std::uint64_t offset = 0; offset + sizeof(Elf64_Rela) <= relocations->sh_size; offset += sizeof(Elf64_Rela)) {
      auto relocation = read_struct<Elf64_Rela>(bytes_, relocations->sh_offset + offset);
      if (!relocation || relocation->r_offset != address) continue;
      auto type = ELF64_R_TYPE(relocation->r_info);
      if (type != r_x86_64_relative && type != r_aarch64_relative)
        return rt::unexpected("unsupported relocation type " + std::to_string(type));
      // For this kind of entry the loader writes base plus addend without reading the slot, so the
      // bytes stored there are not consulted.
      return static_cast<std::uint64_t>(relocation->r_addend);
    }
  }
  auto offset = file_offset(address, sizeof(std::uint64_t));
  if (!offset) return rt::unexpected(std::string("address not stored in the file"));
  return *read_struct<std::uint64_t>(bytes_, *offset);
}

rt::Expected<std::string, std::string> ElfImage::read_c_string(std::uint64_t address) const {
  auto offset = file_offset(address, 1);
  if (!offset) return rt::unexpected(std::string("address not stored in the file"));
  const char* text = reinterpret_cast<const char*>(bytes_.data() + *offset);
  auto length = strnlen(text, bytes_.size() - *offset);
  if (length == bytes_.size() - *offset) return rt::unexpected(std::string("text is not NUL-terminated"));
  return std::string(text, length);
}

}  // namespace quenda::testing
