#pragma once
// Windows Runtime failure codes as the shell sees them: the platform layer returns them, the App turns
// them into PlatformError inside and back into codes at its interface boundary.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quenda::platform {

// An HRESULT: negative values are failures, zero and positive values success.
using Hresult = std::int32_t;

// The codes the shell produces or expects, with their Windows values.
namespace hresult {
inline constexpr Hresult s_ok = 0;
inline constexpr Hresult s_false = 1;
inline constexpr Hresult e_fail = static_cast<Hresult>(0x80004005u);
inline constexpr Hresult e_pointer = static_cast<Hresult>(0x80004003u);
inline constexpr Hresult e_nointerface = static_cast<Hresult>(0x80004002u);
inline constexpr Hresult e_outofmemory = static_cast<Hresult>(0x8007000Eu);
inline constexpr Hresult e_invalidarg = static_cast<Hresult>(0x80070057u);
inline constexpr Hresult e_accessdenied = static_cast<Hresult>(0x80070005u);
// A method was called at an unexpected time (E_ILLEGAL_METHOD_CALL).
inline constexpr Hresult e_illegal_method_call = static_cast<Hresult>(0x8000000Eu);
// The object has been closed (RO_E_CLOSED), the Windows Runtime's object-disposed error.
inline constexpr Hresult ro_e_closed = static_cast<Hresult>(0x80000013u);
inline constexpr Hresult regdb_e_classnotreg = static_cast<Hresult>(0x80040154u);
// The calling thread has not initialised the runtime (CO_E_NOTINITIALIZED).
inline constexpr Hresult co_e_notinitialized = static_cast<Hresult>(0x800401F0u);
}  // namespace hresult

inline constexpr bool failed(Hresult code) { return code < 0; }

// Display text of a code: its hexadecimal value, its Windows name and message where known.
std::string describe(Hresult code);

// A failure code carried as an exception inside the App.
class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(Hresult code);
  Hresult code() const noexcept { return code_; }

 private:
  Hresult code_;
};

// Throws PlatformError when `code` is a failure.
void check(Hresult code);

// The code of the exception being handled: a PlatformError's own code, E_OUTOFMEMORY for
// std::bad_alloc, E_FAIL for anything else. Call only inside a catch block.
Hresult to_hresult() noexcept;

}  // namespace quenda::platform
