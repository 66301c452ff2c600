// A fresh pseudo-terminal for the tests of what the program does at a
// terminal (Unix only): the test types into or reads from the master side,
// the code under test gets the slave side.
#pragma once

namespace testsupport {

class PseudoTerminal {
 public:
  struct Options {
    // No line-end translation and no echo, so bytes arrive as written.
    bool raw = false;
    // The window size; none is set while 0.
    unsigned short cols = 0;
    unsigned short rows = 24;
  };
  // Throws std::runtime_error when the system gives no terminal.
  PseudoTerminal() : PseudoTerminal(Options{}) {}
  explicit PseudoTerminal(const Options& options);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace testsupport
