// Text forms of DetectorError and the internal-failure report.
#include "common/error.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>

namespace ondrel {

// Only the fields of the variant in kind_ are read: expected_ and got_ for DimensionMismatch,
// index_ for IndexOutOfBounds, message_ for the others.
std::string DetectorError::display() const {
  switch (kind_) {
    case Kind::InvalidArgument:
      return "invalid argument: " + message_;
    case Kind::DimensionMismatch:
      return "dimension mismatch: expected " + std::to_string(expected_) + ", got " +
             std::to_string(got_);
    case Kind::NotReady:
      // The variant's one fixed text, whichever detector fails with it.
      return "forest not ready: insufficient data";
    case Kind::IndexOutOfBounds:
      return "index out of bounds: " + std::to_string(index_);
    case Kind::Overflow:
      return "overflow: " + message_;
    case Kind::Runtime:
      return "runtime error: " + message_;
    case Kind::Io:
      return "I/O error: " + message_;
  }
  // Reached only when kind_ holds a value outside the named enumerators, which its enum type
  // allows.
  return "unknown detector error";
}

void internal_failure(const char* file, int line, std::string message) {
  char thread_name[64] = "";
  // A failed lookup empties the buffer, so the report shows "<unnamed>" rather than whatever the
  // call may have left there.
  if (pthread_getname_np(pthread_self(), thread_name, sizeof thread_name) != 0) thread_name[0] = 0;
  std::fprintf(stderr, "ondrel: internal failure in thread '%s' (%lu) at %s:%d: %s\n",
               thread_name[0] ? thread_name : "<unnamed>",
               static_cast<unsigned long>(pthread_self()), file, line, message.c_str());
  // The report is flushed before the throw, so it is written out even if the InternalFailure ends
  // the process; message is used for the report first and only then moved into the exception.
  std::fflush(stderr);
  throw InternalFailure(std::move(message));
}

}  // namespace ondrel
