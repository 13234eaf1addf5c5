// How the file tools fail: an operating-system error on a named file, or a file
// whose content the operation cannot work with. Both reach Python as exceptions.
#pragma once

#include <stdexcept>
#include <string>

namespace flipcore::aidata {

struct ToolError : std::runtime_error {
  enum class Kind { os, content };

  ToolError(Kind kind, int error, std::string path, const std::string& message)
      : std::runtime_error(message), kind(kind), error(error), path(std::move(path)) {}

  Kind kind;
  int error;         // errno, for Kind::os
  std::string path;  // the file it concerns
};

[[noreturn]] inline void fail_os(int error, const std::string& path) {
  throw ToolError(ToolError::Kind::os, error, path, path);
}

[[noreturn]] inline void fail_content(const std::string& path, const std::string& message) {
  throw ToolError(ToolError::Kind::content, 0, path, message);
}

}  // namespace flipcore::aidata
