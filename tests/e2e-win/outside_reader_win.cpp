// Another program beside a backup that opens the destination's files whenever it likes and
// shares only reading, as virus scanners, indexers and sync engines do: while it holds a file,
// no one can open that file for writing, rename it or delete it. For the end-to-end tests of
// morvel.exe under wine, whose server keeps Windows's sharing rules between processes.
//
//   lk-outside-reader random FOLDER   opens random files below FOLDER, each for 20 to 200 ms,
//                                     with a pause of 5 to 50 ms after each
//   lk-outside-reader hold FILE       opens FILE as soon as it exists and is free, and says
//                                     "held" on a line of its own
//
// Either runs until its standard input ends, then says "opened N" (the opens that succeeded)
// and exits.
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

HANDLE g_stop = nullptr;

DWORD WINAPI watch_stdin(void*) {
  char buf[256];
  DWORD n = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
  }
  SetEvent(g_stop);
  return 0;
}

bool stopped(DWORD wait_ms) { return WaitForSingleObject(g_stop, wait_ms) == WAIT_OBJECT_0; }

void say(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

HANDLE open_shared_for_reading(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

void list_files(const std::wstring& dir, std::vector<std::wstring>& out, int depth) {
  if (depth > 8) return;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = dir + L"\\" + name;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      list_files(path, out, depth + 1);
    else
      out.push_back(path);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

unsigned long read_randomly(const std::wstring& folder) {
  std::mt19937 rng(GetTickCount());
  std::uniform_int_distribution<DWORD> hold_ms(20, 200);
  unsigned long opened = 0;
  std::vector<std::wstring> files;
  while (!stopped(0)) {
    files.clear();
    list_files(folder, files, 0);
    if (files.empty()) {
      if (stopped(5)) break;
      continue;
    }
    const std::wstring& pick =
        files[std::uniform_int_distribution<std::size_t>(0, files.size() - 1)(rng)];
    HANDLE h = open_shared_for_reading(pick);
    if (h != INVALID_HANDLE_VALUE) {
      ++opened;
      char byte = 0;
      DWORD n = 0;
      (void)ReadFile(h, &byte, 1, &n, nullptr);
      const bool stop = stopped(hold_ms(rng));
      CloseHandle(h);
      if (stop) break;
    }
    // A moment between files, as a scanner takes one file after another.
    if (stopped(hold_ms(rng) / 4)) break;
  }
  return opened;
}

// Tries without pause, as a scanner that watches the folder for changes would: a file that is
// free for an instant after it appears is taken.
unsigned long hold(const std::wstring& file) {
  HANDLE h = INVALID_HANDLE_VALUE;
  while ((h = open_shared_for_reading(file)) == INVALID_HANDLE_VALUE) {
    if (stopped(0)) return 0;
    SwitchToThread();
  }
  say("held");
  (void)stopped(INFINITE);
  CloseHandle(h);
  return 1;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 3) {
    std::fputs("usage: lk-outside-reader random FOLDER | hold FILE\n", stderr);
    return 2;
  }
  (void)_setmode(_fileno(stdout), _O_BINARY);  // lines end in a line feed alone
  const std::wstring mode = argv[1];
  const std::wstring path = argv[2];
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE watcher = CreateThread(nullptr, 0, watch_stdin, nullptr, 0, nullptr);
  if (g_stop == nullptr || watcher == nullptr) return 1;
  unsigned long opened = 0;
  if (mode == L"random") {
    opened = read_randomly(path);
  } else if (mode == L"hold") {
    opened = hold(path);
  } else {
    return 2;
  }
  std::printf("opened %lu\n", opened);
  std::fflush(stdout);
  return 0;
}
