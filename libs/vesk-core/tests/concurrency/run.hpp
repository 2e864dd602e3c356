#pragma once

#include "vesk/core/runtime.hpp"

namespace vesk::core::testing {

// Runs a task on the process's runtime and waits for its result.
template <class T>
T run(runtime::Task<T> task) {
  return runtime::Runtime::global().block_on(std::move(task));
}

}  // namespace vesk::core::testing
