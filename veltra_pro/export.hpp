#pragma once
// The plug-in's libraries are built with hidden symbols (cmake/veltra.cmake): a library
// exports only what its public header marks VELTRA_PRO_API, which is what the host (the
// loading entry), the other plug-in libraries and the tests call. Inline functions,
// template instances and the C++ libraries' code inside stay private to each library.
#define VELTRA_PRO_API __attribute__((visibility("default")))
