/*
 * Turns the task set's error values into text, with the return after each switch catching a value
 * outside the enum.
 */
#include "runtime/task_set_error.h"

namespace rt {

std::string describe(const TaskError& error) {
  switch (error.kind) {
    case TaskErrorKind::TimedOut: return "task timed out";
    case TaskErrorKind::Failed: return "task failed: " + error.detail;
  }
  return "unknown task error";
}

std::string_view describe(TaskSetError error) {
  switch (error) {
    case TaskSetError::Full: return "task set is full";
  }
  return "unknown task set error";
}

}  // namespace rt
