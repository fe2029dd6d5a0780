/*
 * Windows side of the platform layer: error texts, random bytes, environment lookup, stderr
 * diagnostics and memory wiping. Callers deal in UTF-8, so names and system messages pass through
 * to_wide and from_wide around the wide-character calls.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstring>
#include <string>

#include "lk/base/platform.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/text.hpp"

namespace lk::base {

namespace {
std::wstring to_wide(std::string_view utf8) {
  std::u16string u = utf8_to_utf16(utf8);
  // wchar_t is 16 bits here, so each UTF-16 unit maps to one element.
  return std::wstring(u.begin(), u.end());
}

std::optional<std::string> from_wide(const wchar_t* text, std::size_t size) {
  std::u16string u(text, text + size);
  return utf16_to_utf8(u);
}

std::string with_code(std::string text, unsigned long code) {
  return text + " (os error " + std::to_string(code) + ")";
}
}  // namespace

std::string errno_text(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0)
    return with_code("Unknown error", static_cast<unsigned long>(err));
  return with_code(buf, static_cast<unsigned long>(err));
}

std::string win_error_text(unsigned long code) {
  wchar_t buf[512];
  // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed for
  // them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]), nullptr);
  // The system's text ends with a line break.
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  std::optional<std::string> text;
  if (n > 0) text = from_wide(buf, n);
  return with_code(text ? std::move(*text) : std::string("Unknown error"), code);
}

// Call it right after the failure, before another system call replaces the thread's last error.
std::string last_os_error_text() { return win_error_text(GetLastError()); }

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // The call takes a 32-bit length, so larger requests go in pieces of at most 0x10000000 bytes.
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

std::optional<std::string> env_var(const char* name) {
  const std::wstring wname = to_wide(name);
  std::wstring value;
  DWORD need = 1;
  for (;;) {
    value.assign(need, L'\0');
    // An empty value also returns 0, so the error is cleared first to keep an old "not found" from
    // being mistaken for this call's result.
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    // On success the count leaves out the terminator. For "abc" the first pass returns 4, the
    // second returns 3 with need at 4. A value that grows in between just takes another pass.
    if (got < need) {
      value.resize(got);
      break;
    }
    need = got;  // too small: `got` is the size wanted, terminator included
  }
  // A value that is not valid Unicode counts as not set.
  return from_wide(value.data(), value.size());
}

void diag(std::string_view text) {
  std::string line = "morvel: ";
  line.append(text);
  line += '\n';
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    DWORD n = 0;
    // Stopping on zero bytes written keeps the loop from spinning.
    if (!WriteFile(err, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

void secure_zero(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  SecureZeroMemory(data, size);
}

}  // namespace lk::base
