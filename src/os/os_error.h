// The one error category for file-system failures: an OS error carrying
// the system's message. Callers decide what a failure means (see each
// module's header); nothing else in the program throws for file trouble.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

class OsError : public std::runtime_error {
 public:
  OsError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  // The errno value behind the failure, 0 when there is none.
  int code() const { return code_; }

 private:
  int code_;
};

// "{strerror}: {path}" for the given errno value.
OsError os_error(int err, const std::filesystem::path& path);
// The same for errno as it stands now.
OsError last_os_error(const std::filesystem::path& path);

// True for an errno value that says nothing is at the name: it is missing,
// or a component on the way is not a folder.
bool is_absent_error(int err);

// True for an errno value that says the system ran short (descriptors,
// memory, buffers) or the call was interrupted, and nothing about the file
// it was made for: worth trying again.
bool is_resource_error(int err);
