/*
 * Turns platform codes into readable text and exceptions, and exceptions back into codes. A
 * failing code given to check becomes a PlatformError whose what() text comes from describe, which
 * looks the code up in one constant table. At a boundary that must not throw, to_hresult reverses
 * this inside a catch block, so a code raised by check comes out unchanged.
 */
#include "app/platform/failure.h"

#include <cstdio>
#include <new>

namespace quenda::platform {
namespace {

struct KnownCode {
  Hresult code;
  const char* name;
  const char* message;
};

constexpr KnownCode known_codes[] = {
    {hresult::s_ok, "S_OK", "The operation completed successfully."},
    {hresult::s_false, "S_FALSE", "The operation completed; the runtime was already initialised."},
    {hresult::e_fail, "E_FAIL", "Unspecified error."},
    {hresult::e_pointer, "E_POINTER", "Invalid pointer."},
    {hresult::e_nointerface, "E_NOINTERFACE", "No such interface supported."},
    {hresult::e_outofmemory, "E_OUTOFMEMORY", "Not enough memory resources are available."},
    {hresult::e_invalidarg, "E_INVALIDARG", "The parameter is incorrect."},
    {hresult::e_accessdenied, "E_ACCESSDENIED", "Access is denied."},
    {hresult::e_illegal_method_call, "E_ILLEGAL_METHOD_CALL", "A method was called at an unexpected time."},
    {hresult::ro_e_closed, "RO_E_CLOSED", "The object has been closed."},
    {hresult::regdb_e_classnotreg, "REGDB_E_CLASSNOTREG", "Class not registered."},
    {hresult::co_e_notinitialized, "CO_E_NOTINITIALIZED", "The runtime is not initialised on this thread."},
};

}  // namespace

std::string describe(Hresult code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(code));
  for (const auto& known : known_codes) {
    // The first match wins: E_POINTER gives "0x80004003 E_POINTER: Invalid pointer.", while an
    // unlisted 2 falls through to "0x00000002: unknown success code".
    if (known.code == code) return std::string(hex) + " " + known.name + ": " + known.message;
  }
  return std::string(hex) + (failed(code) ? ": unknown failure" : ": unknown success code");
}

PlatformError::PlatformError(Hresult code) : std::runtime_error(describe(code)), code_(code) {}

void check(Hresult code) {
  if (failed(code)) throw PlatformError(code);
}

Hresult to_hresult() noexcept {
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type; with none
    // active, this would terminate the process.
    throw;
  } catch (const PlatformError& error) {
    return error.code();
  } catch (const std::bad_alloc&) {
    return hresult::e_outofmemory;
  } catch (...) {
    return hresult::e_fail;
  }
}

}  // namespace quenda::platform
