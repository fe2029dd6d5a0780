#include <windows.h>

#include <cstdlib>
#include <string>

#include "lk/base/text.hpp"
#include "thread_os.hpp"

namespace lk::base::detail {

namespace {
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up at run time: systems before Windows 10 1607 (and some wine versions) lack it,
// and a missing name must not stop the program from loading.
SetThreadDescriptionFn find_set_thread_description() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(kernel, "SetThreadDescription");
  if (proc == nullptr) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
}
}  // namespace

void set_os_thread_name(std::string_view name) {
  static const SetThreadDescriptionFn set_description = find_set_thread_description();
  if (set_description == nullptr) return;
  std::u16string u16 = utf8_to_utf16(name);
  std::wstring wide(u16.begin(), u16.end());
  (void)set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace lk::base::detail

namespace lk::base::detail {

std::uint32_t per_thread_slot(void (*destroy)(void*)) {
  const DWORD slot = FlsAlloc(destroy);
  if (slot == FLS_OUT_OF_INDEXES) std::abort();  // a handful are used; none left is a broken system
  return slot;
}
void* per_thread_get(std::uint32_t slot) { return FlsGetValue(slot); }
void per_thread_set(std::uint32_t slot, void* value) {
  if (!FlsSetValue(slot, value)) std::abort();
}

}  // namespace lk::base::detail
