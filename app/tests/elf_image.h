#pragma once
// Reads what an ELF64 little-endian executable exports: its dynamic symbols and the data at their
// addresses as stored in the file, following relative relocations for pointers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace quenda::testing {

// A whole ELF file in memory. Runs on the calling thread only.
class ElfImage {
 public:
  struct Symbol {
    std::uint64_t address;
    std::uint64_t size;
    unsigned type;     // STT_*
    unsigned binding;  // STB_*
    bool defined;
  };

  static rt::Expected<ElfImage, std::string> load(const std::string& path);

  // The symbol named `name` in .dynsym, if the file exports it.
  std::optional<Symbol> dynamic_symbol(std::string_view name) const;
  rt::Expected<std::uint32_t, std::string> read_u32(std::uint64_t address) const;
  // A pointer's value as the loader sets it: the addend of a relative relocation at `address`, or the
  // stored value when nothing relocates it.
  rt::Expected<std::uint64_t, std::string> read_pointer(std::uint64_t address) const;
  rt::Expected<std::string, std::string> read_c_string(std::uint64_t address) const;

 private:
  explicit ElfImage(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  // The file offset of `size` bytes at virtual address `address`, when a loaded segment stores them.
  std::optional<std::uint64_t> file_offset(std::uint64_t address, std::uint64_t size) const;

  std::vector<unsigned char> bytes_;
};

}  // namespace quenda::testing
