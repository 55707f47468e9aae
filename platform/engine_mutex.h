#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The process-wide named engine mutex, with the Win32 calls the engine's locking rules are written
// in. Semantics kept from those calls:
// - the mutex is recursive for the thread that owns it; each successful wait needs one release;
// - a wait is limited in milliseconds and returns WAIT_OBJECT_0 (acquired) or WAIT_TIMEOUT;
// - creating a mutex under a name that already exists opens the same mutex (a new handle to it);
// - only the owning thread can release it.
// Deliberate differences, so that a stale or missing handle can never crash a caller:
// - a null handle means "no locking": waiting on it returns WAIT_TIMEOUT at once, so callers that
//   release only after a successful wait do nothing for it;
// - a handle that was closed (or never issued) is recognised: waits return WAIT_FAILED, release and
//   close return false. Handle values are never reused.
// A thread that ends while it owns the mutex is not detected (no WAIT_ABANDONED): other threads then
// see timeouts, as with any holder that does not release.
namespace tkz::platform {

struct KernelObject;  // never defined: a handle is an identifier, not an address
using HANDLE = KernelObject*;

inline constexpr uint32_t WAIT_OBJECT_0 = 0x00000000;
inline constexpr uint32_t WAIT_ABANDONED = 0x00000080;  // never returned here (see above)
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Creates (or, for an existing name, opens) a mutex and returns a new handle; null only when memory
// is exhausted. securityAttributes is ignored. initialOwner makes the calling thread own a newly
// created mutex once (it is ignored when the name already existed). A null or empty name gives a
// mutex of its own.
HANDLE CreateMutexW(void* securityAttributes, bool initialOwner, const char16_t* name);

// Waits up to milliseconds (INFINITE: without limit) for the mutex. WAIT_OBJECT_0 when the calling
// thread owns it afterwards (immediately when it already did), WAIT_TIMEOUT when the time ran out or
// the handle is null, WAIT_FAILED for a closed or unknown handle.
uint32_t WaitForSingleObject(HANDLE handle, uint32_t milliseconds);

// Gives up one level of ownership; false when the calling thread does not own the mutex or the
// handle is null, closed or unknown.
bool ReleaseMutex(HANDLE handle);

// Closes the handle; the mutex lives on while other handles to it remain. False for a null, closed
// or unknown handle.
bool CloseHandle(HANDLE handle);

uint32_t GetCurrentProcessId();

// The mutex name as the engine forms it: baseName, "_", then the process id as eight upper-case
// hexadecimal digits ("%s_%08X").
std::u16string FormatMutexName(std::u16string_view baseName, uint32_t processId);

// The name the mutex was created with (empty for an unnamed mutex or an invalid handle).
std::u16string MutexName(HANDLE handle);

}  // namespace tkz::platform
