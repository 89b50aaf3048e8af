// The executable's exported data, read from its dynamic symbol table as a loader would find it.
#include "app/src/exports.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "app/tests/elf_image.h"

namespace quenda::testing {
namespace {

// The declared types, which the definitions must match to compile.
static_assert(std::is_same_v<decltype(NvOptimusEnablement), const std::uint32_t>);
static_assert(std::is_same_v<decltype(AmdPowerXpressRequestHighPerformance), const std::uint32_t>);
static_assert(std::is_same_v<decltype(D3D12SDKVersion), const std::uint32_t>);
static_assert(std::is_same_v<decltype(D3D12SDKPath), const char* const>);

class QuendaExports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = ElfImage::load(QUENDA_EXECUTABLE);
    ASSERT_TRUE(loaded) << loaded.error();
    image.emplace(std::move(*loaded));
  }

  // The exported data object `name`, checked to be a defined global object of `size` bytes.
  ElfImage::Symbol exported_object(const char* name, std::uint64_t size) {
    auto symbol = image->dynamic_symbol(name);
    EXPECT_TRUE(symbol.has_value()) << name << " is not in the dynamic symbol table";
    if (!symbol) return {};
    EXPECT_TRUE(symbol->defined);
    EXPECT_EQ(symbol->type, unsigned{STT_OBJECT});
    EXPECT_EQ(symbol->binding, unsigned{STB_GLOBAL});
    EXPECT_EQ(symbol->size, size);
    return *symbol;
  }

  std::optional<ElfImage> image;
};

TEST_F(QuendaExports, GraphicsRequestsAndSdkVersionAreUnsigned32BitValues) {
  struct Case {
    const char* name;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"NvOptimusEnablement", 1},
      {"AmdPowerXpressRequestHighPerformance", 1},
      {"D3D12SDKVersion", 611},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto symbol = exported_object(c.name, 4);
    if (HasFailure()) continue;
    auto value = image->read_u32(symbol.address);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, c.value);
  }
}

TEST_F(QuendaExports, SdkPathPointsToTheRelativeAgilitySdkFolder) {
  auto symbol = exported_object("D3D12SDKPath", sizeof(void*));
  ASSERT_FALSE(HasFailure());
  auto target = image->read_pointer(symbol.address);
  ASSERT_TRUE(target) << target.error();
  auto text = image->read_c_string(*target);
  ASSERT_TRUE(text) << text.error();
  // A dot, a backslash, "D3D12", a backslash.
  EXPECT_EQ(*text, std::string({'.', '\\', 'D', '3', 'D', '1', '2', '\\'}));
}

}  // namespace
}  // namespace quenda::testing
