#include "result_buffers.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace kestova {
namespace {

// Freed result buffers, oldest first, kept for reuse by exact size.
struct BufferPool {
  std::mutex mutex;
  std::deque<std::pair<void *, std::size_t>> buffers;
  std::size_t bytes = 0;
};

// Never destroyed: arrays from the pool may be freed during interpreter exit.
BufferPool &pool() {
  static BufferPool *instance = new BufferPool;
  return *instance;
}

void *pool_malloc(void *, std::size_t size) {
  BufferPool &p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto it = p.buffers.rbegin(); it != p.buffers.rend(); ++it) {
      if (it->second == size) {
        void *buffer = it->first;
        p.bytes -= size;
        p.buffers.erase(std::next(it).base());
        return buffer;
      }
    }
  }
  return std::malloc(size != 0 ? size : 1);
}

void *pool_calloc(void *, std::size_t count, std::size_t size) {
  return std::calloc(count != 0 ? count : 1, size != 0 ? size : 1);
}

// Every buffer of the pool comes from std::malloc, so the system's realloc
// handles all of them.
void *pool_realloc(void *, void *buffer, std::size_t size) {
  return std::realloc(buffer, size != 0 ? size : 1);
}

void pool_free(void *, void *buffer, std::size_t size) {
  if (buffer == nullptr) return;
  if (size > result_pool_capacity) {
    std::free(buffer);
    return;
  }
  BufferPool &p = pool();
  std::deque<std::pair<void *, std::size_t>> dropped;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.buffers.emplace_back(buffer, size);
    p.bytes += size;
    while (p.bytes > result_pool_capacity) {
      p.bytes -= p.buffers.front().second;
      dropped.push_back(p.buffers.front());
      p.buffers.pop_front();
    }
  }
  for (auto &entry : dropped) std::free(entry.first);
}

PyDataMem_Handler result_handler = {
    "kestova_result_pool", 1, {nullptr, pool_malloc, pool_calloc, pool_realloc, pool_free}};

// The handler as NumPy takes it: a capsule named "mem_handler", made once.
PyObject *result_handler_capsule() {
  static PyObject *capsule = PyCapsule_New(&result_handler, "mem_handler", nullptr);
  return capsule;
}

}  // namespace

void import_numpy_api() {
  if (PyArray_ImportNumPyAPI() < 0) throw pybind11::error_already_set();
}

ResultBufferScope::ResultBufferScope() {
  PyObject *capsule = result_handler_capsule();
  if (capsule == nullptr) throw pybind11::error_already_set();
  previous_ = PyDataMem_SetHandler(capsule);
  if (previous_ == nullptr) throw pybind11::error_already_set();
}

ResultBufferScope::~ResultBufferScope() {
  PyObject *restored = PyDataMem_SetHandler(previous_);
  Py_XDECREF(restored);
  Py_DECREF(previous_);
}

}  // namespace kestova
