/*
 * Opens both ends of a pseudo-terminal, sets mode and size before anyone uses it, and closes both
 * ends on destruction.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace testsupport {

PseudoTerminal::PseudoTerminal(const Options& options) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    if (master_ >= 0) close(master_);
    throw std::runtime_error("no pseudo-terminal");
  }
  slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    close(master_);
    throw std::runtime_error("no pseudo-terminal slave");
  }
  // Failures are gathered here because a constructor that throws gets no destructor call, so both
  // ends must be closed by hand.
  bool ok = true;
  if (options.raw) {
    termios raw{};
    ok = tcgetattr(slave_, &raw) == 0;
    cfmakeraw(&raw);
    ok = ok && tcsetattr(slave_, TCSANOW, &raw) == 0;
  }
  // With cols at 0 the rows are ignored too.
  if (ok && options.cols > 0) {
    winsize ws{};
    ws.ws_row = options.rows;
    ws.ws_col = options.cols;
    ok = ioctl(master_, TIOCSWINSZ, &ws) == 0;
  }
  if (!ok) {
    close(slave_);
    close(master_);
    throw std::runtime_error("cannot set up the pseudo-terminal");
  }
}

PseudoTerminal::~PseudoTerminal() {
  close(slave_);
  close(master_);
}

}  // namespace testsupport
