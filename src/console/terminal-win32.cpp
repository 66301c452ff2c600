#include "console/terminal.h"

#include "os/win32.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace terminal {

namespace {

std::atomic<bool> g_interrupted{false};
// The thread waiting at a prompt, woken from a blocked read by the handler.
std::atomic<HANDLE> g_waiter{nullptr};

// Called on a thread of its own when Ctrl-C (or Ctrl-Break) comes.
BOOL WINAPI on_interrupt_key(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted = true;
  if (const HANDLE waiter = g_waiter) CancelSynchronousIo(waiter);
  return TRUE;
}

std::string_view g_interrupt_text = "\n";

BOOL WINAPI write_and_end(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), g_interrupt_text.data(), static_cast<DWORD>(g_interrupt_text.size()),
            &written, nullptr);
  ExitProcess(STATUS_CONTROL_C_EXIT);  // what the system's own handler does
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

struct InterruptCatcher::State {
  HANDLE thread = nullptr;
};

InterruptCatcher::InterruptCatcher() : state_(std::make_unique<State>()) {
  g_interrupted = false;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &state_->thread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  g_waiter = state_->thread;
  SetConsoleCtrlHandler(on_interrupt_key, TRUE);
}

InterruptCatcher::~InterruptCatcher() {
  SetConsoleCtrlHandler(on_interrupt_key, FALSE);
  g_waiter = nullptr;
  if (state_->thread) CloseHandle(state_->thread);
}

bool InterruptCatcher::interrupted() const { return g_interrupted; }

ReadStatus read_input(const InterruptCatcher& catcher, int fd, char* buf, std::size_t max, std::size_t& got) {
  for (;;) {
    if (catcher.interrupted()) return ReadStatus::interrupted;
    const int n = _read(fd, buf, static_cast<unsigned>(max));
    // A read cut short by the interrupt key ends empty or with an error.
    if (catcher.interrupted()) return ReadStatus::interrupted;
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return ReadStatus::data;
    }
    if (n == 0 || errno != EINTR) return ReadStatus::end;
  }
}

bool is_terminal(int fd) { return is_console(win32::handle_of(fd)); }

int output_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void prepare_output() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!is_console(out)) return;  // redirected: bytes pass as they are
  SetConsoleOutputCP(CP_UTF8);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void write_output_bytes(std::string_view bytes) {
  // The C library's standard output turns LF into CR LF; the document
  // passes in binary mode, and the mode comes back for the messages.
  std::fflush(stdout);
  const int previous = _setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  if (previous != -1) _setmode(_fileno(stdout), previous);
}

void discard_pending_input(int fd) { FlushConsoleInputBuffer(win32::handle_of(fd)); }

bool input_ready(int fd) {
  const HANDLE h = win32::handle_of(fd);
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return true;  // a file read from never waits
    case FILE_TYPE_PIPE: {
      DWORD waiting = 0;
      return PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0;
    }
    default:
      return false;
  }
}

void end_on_interrupt(std::string_view text) {
  g_interrupt_text = text;
  SetConsoleCtrlHandler(write_and_end, TRUE);
}

// The console does not tell its cell size in pixels, and the program asks
// it no questions: pictures are not drawn at its prompts.
std::optional<CellPixels> cell_pixels() { return std::nullopt; }

std::optional<std::string> ask(std::string_view, char, std::chrono::milliseconds) { return std::nullopt; }

namespace {
std::atomic<const std::string*> g_cleanup{nullptr};

BOOL WINAPI write_cleanup(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (const std::string* text = g_cleanup) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text->data(), static_cast<DWORD>(text->size()), &written, nullptr);
  }
  return FALSE;  // the earlier handler (or the system's) takes it on
}
}  // namespace

InterruptCleanup::InterruptCleanup(std::string_view cleanup) : cleanup_(cleanup) {
  g_cleanup = &cleanup_;
  SetConsoleCtrlHandler(write_cleanup, TRUE);
}

InterruptCleanup::~InterruptCleanup() {
  SetConsoleCtrlHandler(write_cleanup, FALSE);
  g_cleanup = nullptr;
}

}  // namespace terminal
