// PostureTask, ManipulabilityTask, JointLimitAvoidanceTask, JointTask and MultiJointTask.
#include "common.h"

#include <memory>
#include <string>
#include <vector>

namespace soravel::python {

using Eigen::VectorXd;
using Model = std::shared_ptr<RobotModel>;
using Indices = std::vector<int>;

// Must run after bind_task_base, which registers the base class. The index lists go through
// std::vector<int>, so the task receives converted values and later edits of the Python list do
// not reach it.
void bind_posture_task(py::module_& m) {
  // Two constructors share the name, and pybind11 picks by whether the arguments convert. With a
  // third argument of 5 the first fits and 5 is the priority; with [0, 2] the list is no int, so
  // the second is taken and priority stays 10.
  py::class_<PostureTask, Task, std::shared_ptr<PostureTask>>(m, "PostureTask")
      .def(py::init([](const std::string& name, Model model, int priority, double weight) {
             // Without an index list the task is built by the constructor that takes none.
             // AccelerationSolver::add_posture_task makes the same choice when its list is empty,
             // and with the same priority 10 and weight 0.1.
             return std::make_shared<PostureTask>(name, std::move(model), priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("priority") = 10, py::arg("weight") = 0.1,
           "Create a posture regularization task for all joints")
      .def(py::init([](const std::string& name, Model model, const Indices& controlled_joint_indices, int priority,
                       double weight) {
             // The list comes before priority and weight, so code that passes the priority by
             // position has to move it one place when it starts to select joints. Keyword
             // arguments avoid this.
             return std::make_shared<PostureTask>(name, std::move(model), controlled_joint_indices, priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("controlled_joint_indices"), py::arg("priority") = 10,
           py::arg("weight") = 0.1, "Create a posture regularization task for specific joints")
      .def("set_target_configuration", &PostureTask::setTargetConfiguration, py::arg("q_target"),
           "Set target joint configuration")
      .def("set_reference_configuration", &PostureTask::setReferenceConfiguration, py::arg("q_reference"),
           "Update a moving regularization reference without declaring a new posture command")
      .def("set_controlled_joint_targets", &PostureTask::setControlledJointTargets, py::arg("target_values"),
           "Set target values for controlled joints only")
      .def("set_joint_mask", &PostureTask::setJointMask, py::arg("mask"), "Set joint mask (which joints to control)")
      .def("set_controlled_joint_indices", &PostureTask::setControlledJointIndices, py::arg("indices"),
           "Set controlled joint indices")
      .def("set_joint_weights", &PostureTask::setJointWeights, py::arg("weights"), "Set per-joint weights")
      .def("set_controlled_joint_weights", &PostureTask::setControlledJointWeights, py::arg("weights"),
           "Set weights for controlled joints only")
      .def_property_readonly(
          "controlled_joint_indices", [](const PostureTask& t) { return t.getControlledJointIndices(); },
          "Get controlled joint indices");
}

// Both classes here default to priority 10, whereas the frame, COM, momentum and joint tasks
// default to 0. A caller who mixes them without giving priorities therefore gets two different
// priority values.
void bind_gradient_tasks(py::module_& m) {
  // set_joint_limit_penalty passes both of its values on each call: after a call with epsilon 0.1,
  // a later call with the penalty alone hands over 0.04 again. To keep another epsilon, pass it
  // every time.
  py::class_<ManipulabilityTask, Task, std::shared_ptr<ManipulabilityTask>>(m, "ManipulabilityTask")
      .def(py::init([](const std::string& name, Model model, const std::string& frame_name, TaskType frame_task_type,
                       int priority, double weight) {
             // The default frame_task_type is FRAME_POSITION, unlike FrameTask, whose default is
             // FRAME_POSE. A script that builds both for one frame and wants the same components
             // has to name the type in one of them.
             return std::make_shared<ManipulabilityTask>(name, std::move(model), frame_name, frame_task_type, priority,
                                                         weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("frame_name"),
           py::arg_v("frame_task_type", TaskType::FRAME_POSITION, "TaskType.FRAME_POSITION"),
           py::arg("priority") = 10, py::arg("weight") = 1.0,
           "Create a regularized frame manipulability gradient task")
      .def("set_controlled_joint_indices", &ManipulabilityTask::setControlledJointIndices, py::arg("indices"),
           "Set controlled velocity-space joint indices")
      .def("set_regularization", &ManipulabilityTask::setRegularization, py::arg("regularization"),
           "Set the positive log-determinant regularization epsilon")
      .def("set_joint_limit_penalty", &ManipulabilityTask::setJointLimitPenalty, py::arg("penalty"),
           py::arg("epsilon") = 0.04, "Penalize normalized proximity to controlled scalar joint limits")
      .def_property_readonly("frame_name", [](const ManipulabilityTask& t) { return t.getFrameName(); })
      .def_property_readonly("frame_task_type", &ManipulabilityTask::getFrameTaskType)
      .def_property_readonly("score", &ManipulabilityTask::getScore)
      .def_property_readonly("regularization", &ManipulabilityTask::getRegularization)
      .def_property_readonly("joint_limit_penalty", &ManipulabilityTask::getJointLimitPenalty)
      .def_property_readonly("joint_limit_epsilon", &ManipulabilityTask::getJointLimitEpsilon)
      .def_property_readonly("controlled_joint_indices",
                             [](const ManipulabilityTask& t) { return t.getControlledJointIndices(); });

  // The index property goes through a lambda whose deduced return type drops the reference, so
  // Python gets a copy. Appending to that list changes nothing in the task; a new selection has to
  // go through set_controlled_joint_indices.
  py::class_<JointLimitAvoidanceTask, Task, std::shared_ptr<JointLimitAvoidanceTask>>(m, "JointLimitAvoidanceTask")
      .def(py::init([](const std::string& name, Model model, const Indices& controlled_joint_indices, int priority,
                       double weight) {
             // There is one constructor here, with the index list optional, where PostureTask has
             // two. The third positional argument is thus the list, and a bare 5 in that place
             // raises a TypeError instead of being read as the priority.
             return std::make_shared<JointLimitAvoidanceTask>(name, std::move(model), controlled_joint_indices,
                                                              priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("controlled_joint_indices") = Indices{},
           py::arg("priority") = 10, py::arg("weight") = 0.01, "Create a smooth joint-limit avoidance task")
      .def("set_controlled_joint_indices", &JointLimitAvoidanceTask::setControlledJointIndices, py::arg("indices"),
           "Set controlled velocity-space indices")
      .def("set_activation_margin", &JointLimitAvoidanceTask::setActivationMargin, py::arg("activation_margin"),
           "Set the smooth activation margin in joint configuration units")
      .def_property_readonly("activation_margin", &JointLimitAvoidanceTask::getActivationMargin)
      .def_property_readonly("controlled_joint_indices",
                             [](const JointLimitAvoidanceTask& t) { return t.getControlledJointIndices(); });
}

// Both classes accept a joint either by name or by number through overloaded constructors. The
// keyword differs as well, so joint_name or joint_index in the call settles the choice by itself.
void bind_joint_tasks(py::module_& m) {
  // A string does not convert to int, nor an int to a string, so the third argument alone decides:
  // "elbow" selects the first constructor and 3 the second. The order of the two definitions does
  // not matter here.
  py::class_<JointTask, Task, std::shared_ptr<JointTask>>(m, "JointTask")
      .def(py::init([](const std::string& name, Model model, const std::string& joint_name, double target_value,
                       int priority, double weight) {
             // The target follows the joint, ahead of the priority. In a positional call with
             // "elbow", 1 the value 1 becomes the target 1.0, and the priority remains 0.
             return std::make_shared<JointTask>(name, std::move(model), joint_name, target_value, priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("joint_name"), py::arg("target_value") = 0.0,
           py::arg("priority") = 0, py::arg("weight") = 1.0, "Create a single joint tracking task by name")
      .def(py::init([](const std::string& name, Model model, int joint_index, double target_value, int priority,
                       double weight) {
             // The index is handed on as given, with no range test in the binding, so an answer to
             // a number outside the model can come only from the task's constructor.
             return std::make_shared<JointTask>(name, std::move(model), joint_index, target_value, priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("joint_index"), py::arg("target_value") = 0.0,
           py::arg("priority") = 0, py::arg("weight") = 1.0, "Create a single joint tracking task by index")
      .def("set_target_value", &JointTask::setTargetValue, py::arg("value"), "Set target joint value");

  // One default object serves both constructors below, so they cannot drift apart. The third
  // argument is only the text shown in the Python signature; the value itself is a vector of
  // length 0, converted when this line runs.
  const auto no_targets = py::arg_v("target_values", VectorXd(), "numpy.empty(0)");
  // Overloads are tried in the order they are defined, which matters for an empty list: []
  // converts to either vector type, so the index constructor takes it. With joint_names=[] the
  // keyword rules that one out and the name constructor is used.
  py::class_<MultiJointTask, Task, std::shared_ptr<MultiJointTask>>(m, "MultiJointTask")
      .def(py::init([](const std::string& name, Model model, const Indices& joint_indices,
                       const VectorXd& target_values, int priority, double weight) {
             // Indices and targets are separate arguments whose lengths are not compared here. For
             // three joints a caller may pass three values or leave them out, in which case the
             // constructor receives a vector of length 0.
             return std::make_shared<MultiJointTask>(name, std::move(model), joint_indices, target_values, priority,
                                                     weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("joint_indices"), no_targets, py::arg("priority") = 0,
           py::arg("weight") = 1.0, "Create a multi-joint tracking task by indices")
      .def(py::init([](const std::string& name, Model model, const std::vector<std::string>& joint_names,
                       const VectorXd& target_values, int priority, double weight) {
             // Reached when the list does not convert to integers, as with ["shoulder", "elbow"].
             // A single name must still be put in a list, because pybind11 does not convert a
             // plain string to a vector of strings.
             return std::make_shared<MultiJointTask>(name, std::move(model), joint_names, target_values, priority,
                                                     weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("joint_names"), no_targets, py::arg("priority") = 0,
           py::arg("weight") = 1.0, "Create a multi-joint tracking task by names")
      .def("set_target_values", &MultiJointTask::setTargetValues, py::arg("values"),
           "Set target values for all controlled joints")
      .def("set_target_value", &MultiJointTask::setTargetValue, py::arg("idx"), py::arg("value"),
           "Set target value for a specific controlled joint")
      .def("set_joint_weights", &MultiJointTask::setJointWeights, py::arg("weights"), "Set per-joint weights")
      .def_property_readonly(
          "joint_indices", [](const MultiJointTask& t) { return t.getJointIndices(); }, "Get controlled joint indices")
      .def_property_readonly("target_values", pycompat::view_getter(&MultiJointTask::target_values),
                             "Get target values");
}

}  // namespace soravel::python
