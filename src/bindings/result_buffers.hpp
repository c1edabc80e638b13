#pragma once

#include <Python.h>

#include <cstddef>

namespace kestova {

// Memory for the arrays that run_model_cpp returns. A run's results are new
// arrays of several megabytes; taken fresh from the system, every page of them
// costs a page fault on first write, which costs more than the copy itself.
// While a ResultBufferScope is alive, NumPy allocates new arrays from a small
// pool of buffers that earlier results gave back when they were freed (at most
// result_pool_capacity bytes are kept, the oldest dropped first). The arrays own
// their memory as usual and share nothing with any other live array.
class ResultBufferScope {
 public:
  ResultBufferScope();   // raises (Python error set, error_already_set thrown) on failure
  ~ResultBufferScope();  // restores the allocator in use before
  ResultBufferScope(const ResultBufferScope &) = delete;
  ResultBufferScope &operator=(const ResultBufferScope &) = delete;

 private:
  PyObject *previous_;
};

inline constexpr std::size_t result_pool_capacity = std::size_t{32} << 20;

// Makes NumPy's C interface available; called once when the module loads.
void import_numpy_api();

}  // namespace kestova
