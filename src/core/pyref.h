// Ownership helpers used throughout the extension: PyRef owns one strong reference to a Python
// object, ZrtOwned<T> owns one libzrt allocation, GilRelease gives up the interpreter lock for the
// duration of a scope. Steal and borrow are explicit so every ownership transfer is visible.
#pragma once

#include <Python.h>

#include <utility>

#include "zrt.h"

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) noexcept {
    PyRef r;
    r.p_ = o;
    return r;
  }
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return steal(o);
  }
  PyRef(PyRef&& o) noexcept : p_(o.release()) {}
  PyRef& operator=(PyRef&& o) noexcept {
    reset(o.release());
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(PyObject* o = nullptr) noexcept { Py_XDECREF(std::exchange(p_, o)); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Owns one libzrt allocation and frees it with the given function.
template <typename T, void (*Free)(T*)>
class ZrtOwned {
 public:
  ZrtOwned() = default;
  explicit ZrtOwned(T* p) noexcept : p_(p) {}
  ZrtOwned(ZrtOwned&& o) noexcept : p_(o.release()) {}
  ZrtOwned& operator=(ZrtOwned&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ZrtOwned(const ZrtOwned&) = delete;
  ZrtOwned& operator=(const ZrtOwned&) = delete;
  ~ZrtOwned() { reset(); }
  T* get() const noexcept { return p_; }
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) noexcept {
    T* old = std::exchange(p_, p);
    if (old) Free(old);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

inline void free_library_text(char* p) { ZRTFreeMemory(p); }
inline void free_library_bytes(unsigned char* p) { ZRTFreeMemory(p); }
using ZrtResultRef = ZrtOwned<ZRTResult, ZRTResultFree>;
using ZrtOptionsRef = ZrtOwned<ZRTconninfoOption, ZRTconninfoFree>;
using ZrtText = ZrtOwned<char, free_library_text>;
using ZrtBytes = ZrtOwned<unsigned char, free_library_bytes>;

// Releases the interpreter lock for its lifetime: no Python API call may happen inside.
class GilRelease {
 public:
  GilRelease() noexcept : ts_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(ts_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* ts_;
};
