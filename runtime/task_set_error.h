#pragma once
// Errors of the bounded task set (task_set.h), apart from it so that code without coroutines can
// name them.
#include <string>
#include <string_view>

namespace rt {

// Why a task gave no value.
enum class TaskErrorKind {
  TimedOut,  // its time limit passed first; the coroutine was cancelled and its result is discarded
  Failed,    // an exception escaped the coroutine
};

struct TaskError {
  TaskErrorKind kind;
  std::string detail;  // for Failed: the exception's text
};

// "task timed out", "task failed: <detail>".
std::string describe(const TaskError& error);

enum class TaskSetError { Full };

// "task set is full"
std::string_view describe(TaskSetError error);

}  // namespace rt
