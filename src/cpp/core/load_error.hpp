#pragma once

#include <stdexcept>
#include <string>

namespace kestrun_core {

// Anything a tree description cannot be loaded for; the message starts with
// the line and the element ("line 7: <Repeat>: ...").
class TreeLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kestrun_core
