// bind_acceleration_solver: every name of the acceleration level, in a fixed order, so that each
// type exists before the first signature that uses it.
#include "acceleration.h"

namespace soravel::python {

void bind_acceleration_solver(py::module_& m) {
  bind_constraint_definitions(m);
  bind_acceleration_enums(m);
  bind_row_form_records(m);
  bind_geometric_records(m);
  bind_acceleration_options(m);
  bind_collision_acceleration_policy(m);
  bind_task_reference(m);
  bind_acceleration_results(m);
  bind_acceleration_solver_class(m);
}

}  // namespace soravel::python
